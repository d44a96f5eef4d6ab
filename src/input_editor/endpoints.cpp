/*
 * Answers the input editor's requests by running shell commands on the analysis machine or listing
 * an S3 bucket, based on the current input session; without a session the answer is a failure. The
 * configuration answer turns config.yaml into form fields. A save reads that file again, compares
 * it with the submitted fields, and works in a fixed order: checks first, then the input
 * directory, the bucket mount, the links and last config.yaml. Browsing takes an S3 or an SSH
 * path, and both end in listing_answer, so the result has one shape. A remote command can fail to
 * run or can exit nonzero, and the callers handle the two separately.
 */
#include "input_editor/endpoints.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/random.hpp"
#include "base/text.hpp"
#include "cloud/s3.hpp"
#include "cloud/s3_mount.hpp"
#include "base/base64.hpp"
#include "base/clean_content.hpp"
#include "base/json_record.hpp"
#include "ssh/remote_link.hpp"
#include "ssh/shell_choice.hpp"
#include "base/shell_escape.hpp"
#include "input_editor/fields.hpp"
#include "input_editor/session.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Pieces of the Base64 text per command line, well below the kernel's limit for one argument.
constexpr std::size_t kWritePiece = 16384;

// Refusals and remote errors alike become this object, so the answer coroutines return plain JSON
// and have no separate error channel.
json failure(std::string message) {
  json j = json::object();
  j["error"] = std::move(message);
  j["ok"] = false;
  return j;
}

// The root "/" becomes an empty string. Callers that append "/" and a name rely on this: they get
// "/name", not "//name".
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string random_suffix() { return random_hex(8); }

// The base name a link gets: the part after the last "/".
std::string base_name(std::string_view source) {
  // A source without a slash is its own name, and one ending in "/" gives an empty name, which the
  // save refuses.
  auto slash = source.rfind('/');
  return std::string(slash == std::string_view::npos ? source : source.substr(slash + 1));
}

// Compares whole segments, so "a/../b" and "a/.." are found while "a/..b" is an ordinary name.
bool has_dotdot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

json folder_entry(std::string name, std::string path) {
  json j = json::object();
  j["name"] = std::move(name);
  j["path"] = std::move(path);
  return j;
}

// Extends folder_entry, so both kinds of entry share their name and path keys and differ by the
// size alone.
json file_entry(std::string name, std::string path, std::int64_t size) {
  json j = folder_entry(std::move(name), std::move(path));
  j["size"] = size;
  return j;
}

// A missing parent becomes null, while an empty string stays a string. The difference matters for
// S3, where "" is the top of the bucket and still a place to go up to.
json listing_answer(std::string cwd, json folders, json files, std::optional<std::string> parent,
                    std::string_view source) {
  json j = json::object();
  j["cwd"] = std::move(cwd);
  j["files"] = std::move(files);
  j["folders"] = std::move(folders);
  j["ok"] = true;
  j["parent"] = parent ? json(*parent) : json(nullptr);
  j["source"] = source;
  return j;
}

// from_chars accepts a leading "-" but no "+", hence the prefix removal. The whole text must be
// consumed: "42" gives 42, while "42x", an empty text or a number beyond 64 bits gives 0.
std::int64_t signed_or_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

// config.yaml as it is on the host, byte for byte.
asio::awaitable<Result<std::string>> read_config_yaml(const AppConfig& config, const std::string& path) {
  // Base64 carries line ends and unusual bytes through the shell's output unchanged; -w 0 keeps
  // the text on one line, so trimming its ends is enough before decoding.
  auto read = co_await remote::run_in_shell(config, "base64 -w 0 -- " + quote_path(path), false);
  if (!read) co_return std::unexpected(std::move(read.error().text));
  if (read->exit_status != 0)
    co_return std::unexpected("Cannot read config.yaml: " + trimmed(caller_form(read->output, path)));
  auto bytes = base64_decode(trimmed(read->output));
  if (!bytes) co_return std::unexpected("Cannot read config.yaml: " + bytes.error());
  co_return std::move(*bytes);
}

// Replaces config.yaml through a temporary file beside it, so a failed write leaves the old file.
// The file replaced is the link's resolved target, so a config.yaml that is a symlink stays one,
// and the temporary file takes the original's mode before the move.
asio::awaitable<Result<void>> write_config_yaml(const AppConfig& config, const std::string& link,
                                                const std::string& content) {
  // The path is printed without a line feed, so the output is used as it stands, with no trimming
  // that could alter a name ending in white space.
  auto resolved = co_await remote::run_in_shell(
      config, fmt::format("{}p=$(brindlex_realpath e {}) && printf '%s' \"$p\"", posix_realpath_function(), quote_path(link)),
      false);
  if (!resolved) co_return std::unexpected(std::move(resolved.error().text));
  if (resolved->exit_status != 0 || resolved->output.empty())
    co_return std::unexpected("Cannot write config.yaml: " + trimmed(caller_form(resolved->output, link)));
  const std::string path = resolved->output;
  // Lying beside the target keeps the temporary file in the same directory, so the final mv is a
  // rename there. The random suffix keeps two saves from sharing one temporary file.
  const std::string tmp = path + ".brindlex-" + random_suffix();
  const std::string encoded = base64_encode(content);
  std::size_t offset = 0;
  // The loop runs at least once, so empty content still creates the temporary file that is moved
  // later. The piece size is a multiple of 4, so a cut never splits a Base64 group and the pieces
  // decode independently: 40000 characters go out at offsets 0, 16384 and 32768. The first command
  // truncates the file and the later ones append, so they must run in order.
  do {
    const std::string_view piece = std::string_view(encoded).substr(offset, kWritePiece);
    const std::string command = fmt::format("printf '%s' {} | base64 -d {} {}", quote_word(piece),
                                            offset == 0 ? ">" : ">>", quote_path(tmp));
    auto wrote = co_await remote::run_in_shell(config, command, false);
    if (!wrote || wrote->exit_status != 0) {
      // The outcome of this removal is ignored on purpose of the report: the caller gets the error
      // of the failed write, not that of the cleanup.
      co_await remote::run_in_shell(config, "rm -f -- " + quote_path(tmp), false);
      if (!wrote) co_return std::unexpected(std::move(wrote.error().text));
      co_return std::unexpected("Cannot write config.yaml: " + trimmed(wrote->output));
    }
    offset += kWritePiece;
  } while (offset < encoded.size());
  // The doubled braces are fmt's escape for the shell's own. The stat call is tried in its GNU
  // form and then in its BSD form. If reading the mode, chmod or mv fails, the second group
  // removes the temporary file and exits 1, which the status check below turns into an error.
  auto moved = co_await remote::run_in_shell(
      config, fmt::format("{{ m=$(stat -c %a -- {1} 2>/dev/null || stat -f %Lp -- {1}) && chmod \"$m\" {0} && "
                          "mv -f -- {0} {1}; }} || {{ rm -f -- {0}; exit 1; }}",
                          quote_path(tmp), quote_path(path)),
      false);
  if (!moved) co_return std::unexpected(std::move(moved.error().text));
  if (moved->exit_status != 0) co_return std::unexpected("Cannot write config.yaml: " + trimmed(moved->output));
  co_return Result<void>{};
}

// One file to link for a save: key is the form field it came from, source the path the link points
// to on the analysis machine, and name its entry in the input directory.
struct Link {
  std::string key;
  std::string source;
  std::string name;
};

constexpr json_record::Field<InputSaveField> kSaveFieldFields[] = {
    {"key", &json_record::read_member<InputSaveField, &InputSaveField::key>, false, false},
    {"value", &json_record::read_member<InputSaveField, &InputSaveField::value>, false, false},
    {"is_file", &json_record::read_member<InputSaveField, &InputSaveField::is_file>, false, false},
    {"type", &json_record::read_member<InputSaveField, &InputSaveField::type>, true, true},
};

// The nested list needs a reader of its own, which kSaveBodyFields names for "fields". The body is
// assigned after the whole list has been read, so an error leaves its fields as they were.
Result<void> read_save_fields(InputSaveBody& body, const json_record::ojson& v) {
  auto list = json_record::read_record_list<InputSaveField>(v, "struct InputSaveField", kSaveFieldFields);
  if (!list) return fail(list.error());
  body.fields = std::move(*list);
  return {};
}

constexpr json_record::Field<InputSaveBody> kSaveBodyFields[] = {
    {"fields", &read_save_fields, false, false},
    {"session", &json_record::read_member<InputSaveBody, &InputSaveBody::session>, true, true},
};

}  // namespace

// Both settings must match; another provider under "cloud" is handled as an SSH source. The
// configuration, save and browse answers share this test and so agree on how a path is to be read.
bool is_s3_source(const AppConfig& config) {
  return config.connection_type == "cloud" && config.cloud_provider == "aws";
}

std::string config_yaml_path(std::string_view pipeline_dir) {
  return strip_trailing_slashes(pipeline_dir) + "/config.yaml";
}

// One line per entry: a name holding a line break could make up entries, so it is left out.
std::string input_browse_command(const std::optional<std::string>& path) {
  // No path, an empty one and "~" all mean the home directory. In the listing, the existence test
  // drops the literal "*" that an empty folder leaves behind. Command substitution strips trailing
  // line feeds, so the "x" protects the one wanted and is cut off afterwards. The first output
  // line is the folder itself; entries follow as kind, size and name separated by tabs, which is
  // the form ssh_listing_answer reads.
  const std::string cd =
      (!path || path->empty() || *path == "~") ? "cd \"$HOME\"" : "cd -- " + quote_path(*path);
  // n: a line feed, which POSIX sh spells no other way. The listing is one group behind the cd:
  // a folder that cannot be entered lists nothing and fails.
  return cd +
         " 2>/dev/null && pwd && { n=$(printf '\\nx'); n=${n%x}; for f in * ; do [ -e \"$f\" ] || continue; case \"$f\" in *\"$n\"*) continue;; esac; if [ -d \"$f\" ]; then printf "
         "'d\\t0\\t%s\\n' \"$f\"; else printf 'f\\t%s\\t%s\\n' \"$(stat -c%s -- \"$f\" 2>/dev/null || stat -f%z -- \"$f\" 2>/dev/null || echo 0)\" \"$f\"; "
         "fi; done; }";
}

// Traced: "/data/run/" gives "/data", "/data" gives "/", and "/" is stripped to an empty text
// without a slash, so it has no parent.
std::optional<std::string> ssh_parent(std::string_view cwd) {
  std::string s = strip_trailing_slashes(cwd);
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return s.substr(0, slash);
}

// A parent keeps its trailing slash because it serves as a prefix again: "runs/may/" gives
// "runs/", "runs/" gives "" for the top of the bucket, and "" gives none.
std::optional<std::string> s3_parent(std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  std::string s = strip_trailing_slashes(prefix);
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return std::string();
  return s.substr(0, slash + 1);
}

// The lines are views into output, so names and paths are copied into strings as the entries are
// built.
json ssh_listing_answer(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < output.size();) {
    auto lf = output.find('\n', start);
    std::string_view line = output.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  const std::string cwd = lines.empty() ? std::string() : trimmed(lines.front());
  // For the root folder this is empty, so an entry "etc" gets the path "/etc". The cwd in the
  // answer keeps its slash.
  const std::string base = strip_trailing_slashes(cwd);
  json folders = json::array(), files = json::array();
  // Starts after the folder line. The name is everything behind the second tab, so a name with
  // tabs in it stays whole; a line with fewer than two tabs is skipped.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto t1 = lines[i].find('\t');
    if (t1 == std::string_view::npos) continue;
    auto t2 = lines[i].find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view kind = lines[i].substr(0, t1), size = lines[i].substr(t1 + 1, t2 - t1 - 1);
    std::string name(lines[i].substr(t2 + 1));
    std::string path = base + "/" + name;
    if (kind == "d")
      folders.push_back(folder_entry(std::move(name), std::move(path)));
    else
      files.push_back(file_entry(std::move(name), std::move(path), signed_or_zero(size)));
  }
  return listing_answer(cwd, std::move(folders), std::move(files), ssh_parent(cwd), "ssh");
}

Result<InputSaveBody> read_input_save_body(std::string_view body) {
  auto parsed = json_record::parse_keep_all(body);
  if (!parsed) return fail(parsed.error());
  return json_record::read_record<InputSaveBody>(*parsed, "struct InputSaveBody", kSaveBodyFields);
}

asio::awaitable<json> input_config_answer() {
  auto current = current_input_session();
  if (!current) co_return failure("No input session is active.");
  const InputSession& session = current->session;
  // The path is a temporary passed by reference into a coroutine. It lives until this full
  // expression ends, which covers the wait; keeping the awaitable and waiting for it in a later
  // statement would leave the reference dangling.
  auto content = co_await read_config_yaml(session.config, config_yaml_path(session.pipeline_dir));
  if (!content) co_return failure(std::move(content.error()));
  json fields = json::array();
  for (const auto& f : input_parse_config_fields(*content, session.descriptions)) fields.push_back(to_json(f));
  json j = json::object();
  j["bucket"] = session.config.aws_bucket;
  j["fields"] = std::move(fields);
  j["ok"] = true;
  j["pipeline_dir"] = session.pipeline_dir;
  j["session"] = current->id;
  j["source"] = is_s3_source(session.config) ? "s3" : "ssh";
  co_return j;
}

// The body is taken by value so that it lives in the coroutine's frame across the remote calls.
asio::awaitable<json> input_save_answer(InputSaveBody body) {
  auto current = current_input_session();
  if (!current) co_return failure("No input session is active.");
  // An absent session id is refused as well, since an empty optional equals no id. The test comes
  // before the first remote command, so a stale page changes nothing.
  if (body.session != current->id)
    co_return failure(
        "This page was opened for an earlier input session. Reload the page to edit the current pipeline's "
        "configuration.");
  const AppConfig& config = current->session.config;
  const std::string input_dir = AppConfig::resolve_path(config.repo_path, config.input_dir);
  const bool s3 = is_s3_source(config);
  const std::string yaml_path = config_yaml_path(current->session.pipeline_dir);

  // The file as it is now decides what changed: only changed fields are written, and fields the
  // form shows read-only (blocks, flow values, escapes) never are.
  auto content = co_await read_config_yaml(config, yaml_path);
  if (!content) co_return failure(std::move(content.error()));
  // emplace keeps the first of two equal keys. input_set_yaml_value also replaces the first
  // matching line, so the comparison and the write concern the same one.
  std::map<std::string, InputConfigField> current_fields;
  for (auto& f : input_parse_config_fields(*content, {})) current_fields.emplace(f.key, std::move(f));

  std::vector<Link> links;
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& field : body.fields) {
    auto it = current_fields.find(field.key);
    // Null for a key the file does not hold; such a field counts neither as read-only nor as
    // unchanged.
    const InputConfigField* now = it == current_fields.end() ? nullptr : &it->second;
    if (now && now->read_only) continue;
    const std::string v = trimmed(field.value);
    // Compares the untrimmed text with the parsed value, which has its quotes removed, so an
    // untouched quoted value counts as unchanged.
    const bool unchanged = now && field.value == now->value;
    // An empty value or one already under /input/ needs no link and is written like other fields.
    // Otherwise "/data/a.fq" over SSH becomes a link named a.fq, and config.yaml gets
    // "/input/a.fq".
    if (field.is_file && !v.empty() && !v.starts_with("/input/")) {
      if (!s3 && !v.starts_with('/')) {
        if (unchanged) continue;  // a relative default stays as the pipeline wrote it
        co_return failure(fmt::format("The file for '{}' must be an absolute path on the analysis machine: {}",
                                      field.key, v));
      }
      if (holds_line_break_or_nul(v))
        co_return failure(fmt::format("Cannot link the file for '{}': its path holds a line feed, carriage return or "
                                      "NUL character, which no remote path may hold",
                                      field.key));
      // For S3 the value is an object key, which becomes a path below the mount: "runs/a.fq" is
      // linked from runs/a.fq under kS3MountDir.
      const std::string source = s3 ? fmt::format("{}/{}", kS3MountDir, v) : v;
      const std::string name = base_name(source);
      // A ".." segment could lead out of the mounted bucket, and an empty or dot name would stand
      // for a directory and not for an entry in it.
      if (has_dotdot_segment(v) || name.empty() || name == "." || name == "..")
        co_return failure(fmt::format("Cannot link the file for '{}': '{}' is not a file path", field.key, v));
      links.push_back({field.key, source, name});
      updates.emplace_back(field.key, input_dquote("/input/" + name));
      continue;
    }
    if (unchanged) continue;
    updates.emplace_back(field.key, input_format_value(field.value, field.is_file ? "string" : field.type));
  }
  // Links share one flat directory, so "/a/x.fq" and "/b/x.fq" would claim the same place and are
  // refused. Two fields with the same source may share a name.
  std::map<std::string, std::string> by_name;
  for (const auto& link : links) {
    auto [it, inserted] = by_name.emplace(link.name, link.source);
    if (!inserted && it->second != link.source)
      co_return failure(fmt::format("Two fields link different files under the same name '{}': {} and {}",
                                    link.name, it->second, link.source));
  }

  // Every link goes where only a link (or nothing) stands, checked before anything is written:
  // a refused save leaves the input directory and config.yaml as they were.
  const std::string dir = strip_trailing_slashes(input_dir);
  for (const auto& link : links) {
    const std::string place = dir + "/" + link.name;
    auto free = co_await remote::run_in_shell(config, link_check_command(place), false);
    if (!free) co_return failure(fmt::format("Cannot link {} into the input directory: {}", link.source, free.error().text));
    if (free->exit_status == kLinkRefusedStatus) co_return failure(link_refusal(place, trimmed(free->output)));
    if (free->exit_status != 0)
      co_return failure(fmt::format("Cannot link {} into the input directory: {}", link.source, trimmed(free->output)));
  }

  // Runs even when there is nothing to link; with -p an existing directory is no error.
  auto made = co_await remote::run_in_shell(config, "mkdir -p -- " + quote_path(input_dir), false);
  if (!made) co_return failure("Cannot create the input directory: " + made.error().text);
  if (made->exit_status != 0) co_return failure("Cannot create the input directory: " + trimmed(made->output));

  // The mount must precede the links, whose sources lie below it. Saves without a file to link
  // skip it.
  if (s3 && !links.empty()) {
    const std::string region = trim_unicode_space(config.aws_region).empty() ? "us-east-1" : config.aws_region;
    auto mounted = co_await remote::run_in_shell(config, s3_mount_command(region, config.aws_bucket), false);
    if (!mounted) co_return failure("S3 mount failed: " + mounted.error().text);
    // Success is judged from the command's output, not from its exit status.
    if (!s3_mount_succeeded(mounted->output))
      co_return failure(fmt::format("S3 mount failed: the bucket is not mounted at {} (see "
                                    "/tmp/brindlex-rclone-mount.log on the analysis machine)",
                                    kS3MountDir));
  }

  json prepared = json::array();
  for (const auto& link : links) {
    const std::string place = dir + "/" + link.name;
    // The refusal status is tested again because the place may have changed since the check above,
    // with other remote commands run in between.
    auto linked = co_await remote::run_in_shell(config, link_command(link.source, place), false);
    if (linked && linked->exit_status == kLinkRefusedStatus)
      co_return failure(link_refusal(place, trimmed(linked->output)));
    if (!linked || linked->exit_status != 0)
      co_return failure(fmt::format("Cannot link {} into the input directory: {}", link.source,
                                    linked ? trimmed(linked->output) : linked.error().text));
    prepared.push_back(link.name);
  }

  // Updates apply in form order, each to the result of the one before. The file is written after
  // linking has succeeded, so a failed link leaves config.yaml untouched, and it is not written at
  // all when the text comes out the same.
  std::string text = *content;
  for (const auto& [key, value] : updates) text = input_set_yaml_value(text, key, value);
  if (text != *content) {
    auto wrote = co_await write_config_yaml(config, yaml_path, text);
    if (!wrote) co_return failure(std::move(wrote.error()));
  }
  json j = json::object();
  j["input_dir"] = input_dir;
  j["ok"] = true;
  j["prepared"] = std::move(prepared);
  co_return j;
}

asio::awaitable<json> input_browse_answer(std::optional<std::string> path) {
  auto current = current_input_session();
  if (!current) co_return failure("No input session is active.");
  const AppConfig& config = current->session.config;
  if (is_s3_source(config)) {
    if (trim_unicode_space(config.aws_bucket).empty()) co_return failure("No S3 bucket is selected in Brindlex.");
    // A missing path means the top of the bucket, the counterpart of the home directory over SSH.
    const std::string prefix = path.value_or("");
    auto listing = co_await aws::list_objects(config.aws_access_key, config.aws_secret_key, config.aws_region,
                                              config.aws_bucket, prefix);
    if (!listing) co_return failure(std::move(listing.error()));
    json folders = json::array(), files = json::array();
    for (const auto& p : listing->prefixes) {
      // The trailing slash goes before the name is cut: "runs/may/" is shown as "may", while its
      // path stays the full prefix.
      std::string stripped = strip_trailing_slashes(p);
      auto slash = stripped.rfind('/');
      folders.push_back(folder_entry(slash == std::string::npos ? stripped : stripped.substr(slash + 1), p));
    }
    for (const auto& [key, size] : listing->objects) {
      auto slash = key.rfind('/');
      files.push_back(file_entry(slash == std::string::npos ? key : key.substr(slash + 1), key, size));
    }
    co_return listing_answer(prefix, std::move(folders), std::move(files), s3_parent(prefix), "s3");
  }
  auto listed = co_await remote::run_in_shell(config, input_browse_command(path), false);
  if (!listed) co_return failure(std::move(listed.error().text));
  if (listed->exit_status != 0) co_return failure("Cannot list directory: " + trimmed(listed->output));
  co_return ssh_listing_answer(clean_content(listed->output));
}

}  // namespace brindlex::viewer
