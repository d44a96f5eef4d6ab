// Plugin data sources: choosing the working candidate, filling and running the command
// templates, reading their output into the data answer.
#include "plugins/data_source.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/clean_content.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "http/mime.hpp"
#include "ssh/command_parts.hpp"

namespace brindlex {

namespace {

using json = nlohmann::json;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // The search goes on behind the inserted text, so a replacement that holds `what` itself is
    // not expanded again and the loop ends. `what` must not be empty, or the loop would match at
    // every position for good.
    pos += with.size();
  }
}

// Escaped for a double-quoted shell word: \ before $ ` \ and ".
std::string double_quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '$' || c == '`' || c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The path's last component (trailing "/" and "." components ignored; none for "/" or a path
// ending in ".."), invalid UTF-8 replaced.
std::string last_component(std::string_view path) {
  // Each stripped "/." can expose another "/" or "/.", hence the loop: "/a/b/./" becomes "/a/b/.",
  // then "/a/b", and gives "b".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    if (path == ".") return "";
    break;
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return "";
  return decode_text(last, "utf-8");
}

// Empty fields are kept, so columns stay in place: "a\t\tb" gives "a", "" and "b", and an empty
// line gives one empty field.
std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// Runs the filled template; a template that cannot be filled counts as a command that did not run.
boost::asio::awaitable<Result<RemoteOutput>> run_template(const DataRunner& run, const DataSource& source,
                                                           std::string_view tmpl, std::string_view path,
                                                           PageWindow window) {
  auto command = build_data_cmd(source, tmpl, path, window.start, window.end);
  if (!command) co_return fail(command.error());
  co_return co_await run(std::move(*command));
}

// Tries a candidate by its count command: it must run, exit with 0 unless the source allows
// otherwise, and print a number that read_count accepts. A source without a count command passes
// untested, since there is nothing to judge it by.
boost::asio::awaitable<bool> passes_working_test(const DataRunner& run, const DataSource& source,
                                                 std::string_view path) {
  if (source.row_count.empty()) co_return true;
  auto out = co_await run_template(run, source, source.row_count, path, PageWindow{0, 0});
  if (!out || (out->exit_status != 0 && !source.allow_nonzero_exit)) co_return false;
  co_return read_count(out->output).has_value();
}

}  // namespace

PageWindow page_window(const DataQuery& query) {
  const std::uint64_t first = query.page * query.page_size;  // wraps, as the window is defined
  return PageWindow{first + 1, first + query.page_size};
}

std::string method_key(std::string_view name) { return fmt::format("__ds_method__{}", name); }

std::string data_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // viewer_ext of a text without "." is that text lower-cased.
  return viewer_ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::optional<DataSource> find_data_source(const std::vector<PluginManifest>& plugins, std::string_view extension) {
  for (const auto& plugin : plugins) {
    if (!plugin.data_source) continue;
    for (const auto& ext : plugin.extensions)
      if (ext == extension) return plugin.data_source;
  }
  return std::nullopt;
}

bool valid_image_reference(std::string_view image) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character must be a letter or digit, so that docker cannot take the reference for an
  // option such as "-v".
  if (image.empty() || !alnum(image.front())) return false;
  for (char c : image)
    if (!alnum(c) && c != '.' && c != '_' && c != '/' && c != ':' && c != '@' && c != '-') return false;
  return true;
}


Result<std::string> build_data_cmd(const DataSource& source, std::string_view tmpl, std::string_view remote_path,
                                   std::uint64_t start, std::uint64_t end) {
  std::string command(tmpl);
  if (source.type == "docker") {
    // The image is a word of its own on the host's command line: only a plain reference goes in.
    if (!valid_image_reference(source.image))
      return fail(fmt::format("Invalid image reference in the data source: '{}'", source.image));
    // The same name serves as the mount target and in the command's path, so the two agree even
    // where decoding replaced bytes of the host's name.
    const std::string base = last_component(remote_path);
    // Two shells read this word. The single quotes are for the container's sh, the backslashes for
    // the host's double quotes around them: for a file a$b the host reads '/data/a\$b' and hands
    // on '/data/a$b'.
    replace_all(command, "{file}", double_quote_escaped(single_quoted("/data/" + base)));
    replace_all(command, "{start}", std::to_string(start));
    replace_all(command, "{end}", std::to_string(end));
    // RP is the path with its links resolved, or the path as given when readlink fails.
    return fmt::format(
        "RP=\"$(readlink -f -- {} 2>/dev/null || printf %s {})\"; docker run --rm -v \"$RP:/data/{}:ro\" {} sh -c \"{}\" "
        "2>/dev/null",
        quote_path(remote_path), single_quoted(remote_path), double_quote_escaped(base), single_quoted(source.image),
        command);
  }
  replace_all(command, "{file}", quote_path(remote_path));
  replace_all(command, "{start}", std::to_string(start));
  replace_all(command, "{end}", std::to_string(end));
  return command;
}

std::vector<std::vector<std::string>> read_rows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  for (auto line : split_lines(trim_unicode_space(output)))
    if (!line.empty()) rows.push_back(split_tabs(line));
  return rows;
}

Result<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the unsigned product would wrap unnoticed. With value
    // 1844674407370955161 a further digit 5 gives exactly 2^64 - 1 and passes; a 6 lowers the
    // limit to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> read_count(std::string_view output) {
  auto n = parse_count(trim_unicode_space(output));
  return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
}

json data_error(std::string message) { return json{{"error", std::move(message)}}; }

// The random token keeps file content from being mistaken for a boundary. command() and read()
// must be called on the same object, as they share it along with the number of parts.
CommandParts::CommandParts(std::string_view remote_path) : boundary_("BRINDLEX-PART-" + random_token()) {
  // GNU's and BusyBox's stat give the modification time to the nanosecond in %y (BusyBox's %.9Y
  // only to the second), BSD's in %Fm.
  const std::string file = quote_path(remote_path);
  // The leading S is printed even when both forms of stat fail, so stamp() can tell a part that
  // ran without result from other output. -L describes the file a link points to, not the link.
  add("printf 'S%s' \"$(stat -L -c '%s %y %i' -- " + file + " 2>/dev/null || stat -L -f '%z %.9Fm %i' -- " + file +
      " 2>/dev/null)\"");
}

std::size_t CommandParts::add(std::string command) {
  commands_.push_back(std::move(command));
  return commands_.size() - 1;
}

// The host hands standard error over after all of standard output, so what the parts write
// there would read as the last part's rows. The other parts' errors are not read: they go to
// /dev/null. The last part's are caught apart (its output goes straight through descriptor 3)
// and printed after a boundary of their own; its status stays the command's.
std::string CommandParts::command(std::string_view last) const {
  std::string out;
  // The line feed before the closing brace ends the command, as the shell requires there. "$?" has
  // to follow the group directly, or it would hold the status of something else.
  for (const auto& c : commands_)
    out += fmt::format("{{ {}\n}} 2>/dev/null\n", c) + end_of_part(boundary_, "\"$?\"");
  // The order of redirections matters: 2>&1 first sends errors into the capture, then >&3 moves
  // the output past it; swapped, both would go to descriptor 3. The status is saved before printf
  // overwrites it, and the closing subshell gives it back without ending the shell itself.
  out += fmt::format(
      "{{ brindlex_err=$( {{ {}\n}} 2>&1 >&3 3>&-); brindlex_status=$?; }} 3>&1\n"
      "printf '\\n%s E\\n%s' '{}' \"$brindlex_err\"\n(exit \"$brindlex_status\")",
      last, boundary_);
  return out;
}

void CommandParts::read(std::string_view output) {
  // A slot left empty means that part did not run or its boundary never came.
  parts_.assign(commands_.size(), std::nullopt);
  // The errors' boundary ends the output when there were none (the output arrives trimmed).
  const std::string errors = "\n" + boundary_ + " E";
  const std::size_t errors_at = output.rfind(errors);
  // This wraps when nothing was found, so the test below checks for npos before it uses the value.
  const std::size_t after = errors_at + errors.size();
  if (errors_at != std::string_view::npos && (after == output.size() || output[after] == '\n')) {
    last_error_ = clean_content(output.substr(after));
    output = output.substr(0, errors_at);
  } else {
    last_error_.clear();
  }
  std::string_view rest = output;
  const std::vector<CommandPart> read = read_command_parts(output, boundary_, commands_.size(), &rest);
  for (std::size_t i = 0; i < read.size(); ++i) parts_[i] = Part{clean_content(read[i].text), read[i].status};
  last_ = clean_content(rest);
}

std::string CommandParts::failure() const {
  if (last_error_.empty()) return last_;
  return last_.empty() ? last_error_ : last_ + "\n" + last_error_;
}

// An index out of range gives the shared empty value, as does every index before read().
// answer_builtin relies on this: it passes the largest size_t for a part it never added.
const std::optional<CommandParts::Part>& CommandParts::part(std::size_t index) const {
  static const std::optional<Part> none;
  return index < parts_.size() ? parts_[index] : none;
}

// Empty when the stamp is not known, which callers must not take for a changed file: they compare
// only two stamps that are both non-empty.
std::string CommandParts::stamp() const {
  const auto& p = part(0);
  return p && p->output.starts_with('S') ? p->output.substr(1) : std::string();
}

void read_metadata(std::string_view meta_parse, std::string_view output, json& answer,
                   std::vector<std::string>& col_headers) {
  std::string_view text = trim_unicode_space(output);
  if (meta_parse == "bam_style") {
    answer["header"] = std::string(text);
    json refs = json::array();
    for (auto line : split_lines(text)) {
      if (!line.starts_with("@SQ")) continue;
      std::string name;
      std::uint64_t length = 0;
      // "@SQ\tSN:chr1\tLN:1000" gives name "chr1" and length 1000. A length that cannot be read
      // counts as 0; a line without a name is left out.
      for (const auto& field : split_tabs(line)) {
        if (field.starts_with("SN:")) name = field.substr(3);
        if (field.starts_with("LN:")) length = read_count(std::string_view(field).substr(3)).value_or(0);
      }
      if (!name.empty()) refs.push_back(json{{"length", length}, {"name", name}});
    }
    if (!refs.empty()) answer["refs"] = std::move(refs);
    return;
  }
  if (meta_parse == "vcf_style") {
    std::string meta;
    // Names the caller passes in win over those in the file.
    bool headers_found = !col_headers.empty();
    for (auto line : split_lines(text)) {
      // Of several such lines the first one counts: "#CHROM\tPOS" gives "CHROM" and "POS".
      if (!headers_found && line.starts_with("#CHROM")) {
        while (line.starts_with('#')) line.remove_prefix(1);
        col_headers = split_tabs(line);
        headers_found = true;
      }
      if (line.starts_with("##")) {
        if (!meta.empty()) meta += '\n';
        meta += line;
      }
    }
    if (!meta.empty()) answer["meta"] = std::move(meta);
    return;
  }
  if (!text.empty()) answer["meta"] = std::string(text);
}

json page_answer(json answer, std::string_view rows_output, std::uint64_t total, const DataQuery& query,
                 const std::vector<std::string>& col_headers) {
  json rows = json::array();
  for (auto& row : read_rows(rows_output)) rows.push_back(std::move(row));
  answer["rows"] = std::move(rows);
  answer["total"] = total;
  answer["page"] = query.page;
  answer["page_size"] = query.page_size;
  if (!col_headers.empty()) answer["col_headers"] = col_headers;
  return answer;
}

// Picks a candidate, gets total and page-0 keys from the cache or the host, then runs the rows
// command together with the file's stamp. The stamp comes last, so a change it reveals makes the
// cached values be read again before the answer is built. The parameters are taken by value
// because the coroutine uses them after it has been suspended.
boost::asio::awaitable<json> answer_data(std::string name, std::string remote_path, std::optional<DataSource> source,
                                         DataQuery query, DataRunner run, RowCountStore cache) {
  // Cut down before the window is computed, so the rows read and the page_size reported agree.
  query.page_size = std::min(query.page_size, kMaxPageSize);
  if (!source) co_return co_await answer_builtin(name, remote_path, data_extension(name), query, run, cache);

  // The source, then its own fallbacks; theirs are not followed.
  std::vector<DataSource> candidates{*source};
  for (const auto& f : source->fallback) candidates.push_back(f);

  const std::string no_source = "No working data source found. Check that required tools are installed on the server.";
  std::size_t chosen = 0;
  if (auto method = co_await cache.get(method_key(name))) {
    // A remembered index is used without another test, so it has to be checked against the present
    // list before it is used as a subscript.
    if (*method >= candidates.size()) co_return data_error(no_source);
    chosen = static_cast<std::size_t>(*method);
  } else {
    bool found = false;
    for (std::size_t i = 0; i < candidates.size() && !found; ++i) {
      if (co_await passes_working_test(run, candidates[i], remote_path)) {
        chosen = i;
        found = true;
      }
    }
    if (!found) co_return data_error(no_source);
    // Kept under its own key, so dropping the total of a changed file does not forget which
    // candidate works.
    co_await cache.put(method_key(name), chosen);
  }
  const DataSource& ds = candidates[chosen];
  const std::optional<FileMemo> memo = cache.memo ? co_await cache.memo(name) : std::nullopt;

  std::uint64_t total = 0;
  // A failed count leaves the total at 0 and stores nothing, so the next request that finds no
  // cached total counts again.
  auto count = [&]() -> boost::asio::awaitable<void> {
    total = 0;
    if (ds.row_count.empty()) co_return;
    auto out = co_await run_template(run, ds, ds.row_count, remote_path, PageWindow{0, 0});
    if (out && out->exit_status == 0) {
      total = read_count(out->output).value_or(0);
      co_await cache.put(name, total);
    }
  };
  if (auto cached = co_await cache.get(name)) total = *cached;
  else co_await count();

  // What page 0 adds: remembered once the metadata command succeeded.
  std::optional<json> head = query.page == 0 && memo ? memo->head : std::nullopt;
  // An empty `head` means not read, an empty object means read with nothing to add. Resetting
  // first makes a failed metadata command end as not read, so it is tried again on the next view
  // of page 0.
  auto read_head = [&]() -> boost::asio::awaitable<void> {
    head.reset();
    if (ds.metadata.empty()) {
      head = json::object();
      co_return;
    }
    auto out = co_await run_template(run, ds, ds.metadata, remote_path, PageWindow{0, 0});
    if (!out || out->exit_status != 0) co_return;
    json keys = json::object();
    std::vector<std::string> names = ds.col_headers;
    read_metadata(ds.meta_parse, out->output, keys, names);
    // The source's own names are applied when the answer is built, so only names found in the file
    // need keeping.
    if (names != ds.col_headers) keys["col_headers"] = names;
    head = std::move(keys);
  };
  // Taken before read_head() fills `head`, so that a changed file causes a second read only of
  // keys that came from the memo.
  const bool head_from_memo = head.has_value();
  if (query.page == 0 && !head) co_await read_head();

  auto rows = build_data_cmd(ds, ds.rows, remote_path, page_window(query).start, page_window(query).end);
  if (!rows) co_return data_error(rows.error());
  CommandParts parts(remote_path);
  auto out = co_await run(parts.command(*rows));
  if (!out) co_return data_error(out.error());
  parts.read(out->output);
  const std::string stamp = parts.stamp();
  if (memo && !memo->stamp.empty() && !stamp.empty() && stamp != memo->stamp) {
    // The file changed since its total (and page-0 keys) were read: they are read again.
    if (cache.drop) co_await cache.drop(name);
    co_await count();
    if (head_from_memo) co_await read_head();
  }
  if (cache.remember) {
    std::optional<json> keep = head;
    // Pages other than 0 never load the keys, and storing their empty `head` would lose what page
    // 0 remembered. The old keys are carried over only while the stamp is unchanged.
    if (!keep && memo && query.page != 0 && memo->stamp == stamp) keep = memo->head;
    co_await cache.remember(name, FileMemo{stamp, std::move(keep)});
  }
  // Checked after remembering, so the stamp and keys are kept even when the rows command fails.
  if (out->exit_status != 0 && !ds.allow_nonzero_exit) co_return data_error(parts.failure());

  json answer = json::object();
  std::vector<std::string> col_headers = ds.col_headers;
  if (head)
    for (const auto& [key, value] : head->items()) {
      // Names from the file replace the source's and go through page_answer, which writes that key
      // itself.
      if (key == "col_headers") col_headers = value.get<std::vector<std::string>>();
      else answer[key] = value;
    }
  co_return page_answer(std::move(answer), parts.last(), total, query, col_headers);
}

}  // namespace brindlex
