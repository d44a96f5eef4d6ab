// Output-directory browsing: listings and file opening, confined to the browse root as the
// analysis machine resolves it (so links cannot lead out of it).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/clean_content.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "http/mime.hpp"
#include "ssh/shell_choice.hpp"
#include "viewer/browse.hpp"
#include "viewer/routes.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using nlohmann::ordered_json;

std::expected<std::map<std::string, std::string>, http::Response> read_query(
    const http::Request& request, std::initializer_list<std::string_view> keys) {
  auto bad = [](std::string why) {
    return std::unexpected(http::make_response(bhttp::status::bad_request,
                                               "Failed to deserialize query string: " + why,
                                               "text/plain; charset=utf-8"));
  };
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return bad("invalid query string");
  std::map<std::string, std::string> out;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (auto param : target->params(opt)) {
    for (auto key : keys) {
      if (param.key != key) continue;
      if (out.contains(param.key)) return bad(fmt::format("duplicate field `{}`", param.key));
      out[param.key] = param.has_value ? param.value : std::string();
    }
  }
  return out;
}

namespace {

std::string dump(const ordered_json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool inside_root(std::string_view root, std::string_view path) {
  const std::string r = without_trailing_slashes(std::string(root));
  if (path.empty()) return false;
  return path == r || (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/');
}

// Sets p to `dir` as the host resolves it (links followed), empty when it does not resolve.
std::string resolve_folder(std::string_view dir) {
  return std::string(posix_realpath_function()) + "p=$(brindlex_realpath e " + quote_path(dir) + " 2>/dev/null)";
}

// The view's browse root as the host resolves it; cached in the view.
asio::awaitable<std::optional<std::string>> get_canonical_root(const ShownView& view, const AppConfig& config) {
  if (auto cached = view.canonical_root.get()) co_return cached;
  const auto& root = view.options.browse_root;
  if (!root) co_return std::nullopt;
  auto out = co_await remote::run_in_shell(config, resolve_folder(*root) + "; printf '%s' \"$p\"", false);
  if (!out || out->exit_status != 0) co_return std::nullopt;
  std::string resolved(trim_unicode_space(clean_content(out->output)));
  if (resolved.empty()) co_return std::nullopt;
  view.canonical_root.set(resolved);
  co_return resolved;
}

// What one listing carries at most; the answer says how many more the folder holds, and the
// rest comes in further pages of the same size.
constexpr std::uint64_t kMaxBrowseEntries = 2000;

ordered_json listing(bool enabled, std::string root, std::string cwd, std::optional<std::string> parent,
                     ordered_json entries, std::optional<std::string> error) {
  ordered_json j{{"enabled", enabled}, {"root", std::move(root)}, {"cwd", std::move(cwd)},
                 {"parent", parent ? ordered_json(*parent) : ordered_json(nullptr)}, {"entries", std::move(entries)}};
  if (error) j["error"] = *error;
  return j;
}

// The start of both forms: the folder as the host resolves it, named first.
std::string listing_start(std::string_view dir) {
  return "LC_ALL=C; export LC_ALL; " + resolve_folder(dir) + "; [ -n \"$p\" ] && printf 'ROOT\\t%s\\0' \"$p\" && {\n";
}

// The shell's "*" gives the names (in byte order under LC_ALL=C, without hidden ones), test -d
// and -e their kinds (links followed; -e fails for one that leads nowhere). Sizes come from one
// ls -ldn of the slice's files, each line taken only where it ends with its own name and the
// count of lines is right; any other name (a line feed in it, a file that went meanwhile, a
// trailing blank that read drops) asks ls on its own. The slice's files are picked by number
// into "$@" through eval, since appending to "$@" one by one costs the square of their count.
constexpr std::string_view kPosixBody = R"(if cd -- "$p" 2>/dev/null; then set -- *; else set --; fi; set -f
nl='
' i=0 j=0 a= k=0
sz() { s=$5; }
lines() { k=$#; }
for f do if [ -d "$f" ]; then i=$((i+1)); if [ "$i" -gt @F@ ] && [ "$i" -le @L@ ]; then printf 'd/0/%s\0' "$f"; fi; fi; done
for f do j=$((j+1)); if [ ! -d "$f" ] && [ -e "$f" ]; then i=$((i+1)); if [ "$i" -gt @F@ ] && [ "$i" -le @L@ ]; then
case $f in *"$nl"*) s=; sz $(ls -ldn -- "$f" 2>/dev/null); printf 'f/%s/%s\0' "$s" "$f";; *) a="$a \"\${$j}\"";; esac; fi; fi; done
eval "set -- $a"
if [ "$#" -gt 0 ]; then
o=$(ls -ldn -- "$@" 2>/dev/null); IFS=$nl; lines $o; unset IFS; [ "$k" = "$#" ] || o=
for f do r=; read -r m l u g s r; case $r in *" $f"|*" $f -> "*) ;; *) s=; sz $(ls -ldn -- "$f" 2>/dev/null);; esac
printf 'f/%s/%s\0' "$s" "$f"; done <<BRINDLEX_LS
$o
BRINDLEX_LS
fi
[ "$i" -gt 0 ] && printf '%s\n' "$i"; :
})";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string listing_probe_command() {
  return "[ \"$(find / -mindepth 0 -maxdepth 0 ! -name '.*' -printf '%Y' 2>/dev/null)\" = d ] && echo gnu || echo posix";
}

ListingForm read_listing_probe(std::string_view output) {
  return trim_unicode_space(output) == "gnu" ? ListingForm::Gnu : ListingForm::Posix;
}

std::string listing_command(std::string_view dir, ListingForm form, std::uint64_t first, std::uint64_t count) {
  if (form == ListingForm::Gnu)
    return listing_start(dir) + "find \"$p\" -mindepth 1 -maxdepth 1 ! -name '.*' -printf '%Y/%s/%f\\0' 2>/dev/null\n}";
  return listing_start(dir) + replace_all(replace_all(std::string(kPosixBody), "@F@", std::to_string(first)), "@L@",
                                            std::to_string(first + count));
}

namespace {

// The listing form of each host, found once per process.
Cell<std::map<std::string, ListingForm>>& listing_forms() {
  static Cell<std::map<std::string, ListingForm>> forms;
  return forms;
}

// The host's form, asked when it is not known yet.
asio::awaitable<Remote<ListingForm>> probed_form(const AppConfig& config) {
  const std::string host = fmt::format("{}@{}:{}", config.ssh_user, config.ssh_host, config.ssh_port);
  if (auto known = listing_forms().with([&](auto& forms) {
        auto at = forms.find(host);
        return at == forms.end() ? std::optional<ListingForm>() : at->second;
      }))
    co_return *known;
  auto out = co_await remote::run_in_shell(config, listing_probe_command(), false);
  if (!out) co_return std::unexpected(std::move(out.error()));
  const ListingForm form = read_listing_probe(out->output);
  listing_forms().with([&](auto& forms) { forms[host] = form; });
  co_return form;
}

// Unknown (the host did not answer): the form that holds everywhere, asked again next time.
asio::awaitable<ListingForm> listing_form(const AppConfig& config) {
  co_return (co_await probed_form(config)).value_or(ListingForm::Posix);
}

}  // namespace

asio::awaitable<Remote<bool>> host_find_prints(const AppConfig& config) {
  auto form = co_await probed_form(config);
  if (!form) co_return std::unexpected(std::move(form.error()));
  co_return *form == ListingForm::Gnu;
}

namespace {

// What find's %Y says of an entry, links followed: a folder, another kind (listed as a file), or
// a link that leads nowhere or in a loop (left out).
enum class Seen { Dir, File, Gone, Unknown };
Seen kind_of(char kind) {
  switch (kind) {
    case 'd': return Seen::Dir;
    case 'f': case 'l': case 'p': case 's': case 'c': case 'b': case 'D': return Seen::File;
    case 'L': case 'N': case '?': return Seen::Gone;
    default: return Seen::Unknown;
  }
}

}  // namespace

Listing read_listing(std::string_view output, std::uint64_t first, std::uint64_t count) {
  Listing out;
  std::string_view rest = output;
  bool counted = false;  // the host numbered the entries itself and sent only the slice
  for (bool first_record = true; !rest.empty(); first_record = false) {
    const size_t end = rest.find('\0');
    const std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (first_record) {
      if (!rec.starts_with("ROOT\t")) return {};
      out.cwd = std::string(rec.substr(5));
      continue;
    }
    const size_t size_end = rec.size() > 2 && rec[1] == '/' ? rec.find('/', 2) : std::string_view::npos;
    if (size_end != std::string_view::npos) {
      const Seen seen = kind_of(rec[0]);
      const std::string_view name = rec.substr(size_end + 1);
      if (name.empty() || seen == Seen::Gone || seen == Seen::Unknown) continue;
      const bool is_dir = seen == Seen::Dir;
      out.entries.push_back({std::string(name), is_dir, is_dir ? 0 : read_decimal_size(rec.substr(2, size_end - 2))});
    } else if (rec.find('/') == std::string_view::npos) {
      out.total = read_decimal_size(rec);
      counted = true;
    }
  }
  auto folders_first = [](const ListedEntry& a, const ListedEntry& b) {
    return a.is_dir != b.is_dir ? a.is_dir : a.name < b.name;
  };
  if (counted) {
    std::ranges::sort(out.entries, folders_first);
    return out;
  }
  // The whole folder came: its slice is picked here, without sorting what lies past it.
  out.total = out.entries.size();
  const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(first, out.entries.size()));
  const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(first + count, out.entries.size()));
  std::ranges::nth_element(out.entries, out.entries.begin() + static_cast<std::ptrdiff_t>(from), folders_first);
  if (to > from) {
    std::ranges::partial_sort(out.entries.begin() + static_cast<std::ptrdiff_t>(from),
                              out.entries.begin() + static_cast<std::ptrdiff_t>(to), out.entries.end(), folders_first);
  }
  out.entries.erase(out.entries.begin() + static_cast<std::ptrdiff_t>(to), out.entries.end());
  out.entries.erase(out.entries.begin(), out.entries.begin() + static_cast<std::ptrdiff_t>(from));
  return out;
}

asio::awaitable<http::Response> browse_handler(http::Request& request) {
  auto query = read_query(request, {"dir", "path", "page"});
  if (!query) co_return query.error();
  std::uint64_t page = 0;
  if (auto asked = query->find("page"); asked != query->end()) {
    auto number = parse_count(asked->second);
    // The host's shell numbers the entries in signed 64 bits.
    if (number && *number >= INT64_MAX / kMaxBrowseEntries) number = fail("number too large to fit in target type");
    if (!number)
      co_return http::make_response(bhttp::status::bad_request,
                                    "Failed to deserialize query string: page: " + number.error(),
                                    "text/plain; charset=utf-8");
    page = *number;
  }
  auto answer = [](const ordered_json& j) { return json_response(dump(j)); };
  const auto view = current_view();
  if (!view->options.browse_root) co_return answer(listing(false, "", "", std::nullopt, ordered_json::array(), std::nullopt));
  const auto& config = view->config;
  if (!config) co_return answer(listing(true, "", "", std::nullopt, ordered_json::array(), "SSH not configured"));
  auto root = co_await get_canonical_root(*view, *config);
  if (!root)
    co_return answer(
        listing(true, "", "", std::nullopt, ordered_json::array(), "Could not resolve the output directory"));
  std::string target;
  if (auto dir = query->find("dir"); dir != query->end()) target = dir->second;
  else if (const auto& initial = view->options.initial_browse_dir) target = *initial;
  else target = *root;
  const std::string root_trim = without_trailing_slashes(*root);
  // No command line can name such a folder (the listing shows names that hold them).
  if (holds_line_break_or_nul(target))
    co_return answer(listing(true, root_trim, *root, std::nullopt, ordered_json::array(),
                             "Cannot open a folder whose name holds a line feed, carriage return or NUL character"));

  // One command lists the folder, whatever its size; a page of a larger one keeps its folders
  // ahead of its files, so that no folder hides behind thousands of files.
  const ListingForm form = co_await listing_form(*config);
  const std::uint64_t first = page * kMaxBrowseEntries;
  auto out = co_await run_while_wanted(*config, listing_command(target, form, first, kMaxBrowseEntries), request);
  Listing found = read_listing(out ? std::string_view(out->output) : std::string_view(), first, kMaxBrowseEntries);
  const bool paged = found.total > kMaxBrowseEntries || page > 0;
  // A folder that fits one answer comes by name alone, as the shell's "*" gives it.
  if (!paged) std::ranges::sort(found.entries, {}, &ListedEntry::name);

  const std::string& cwd = found.cwd;
  if (!inside_root(*root, cwd))
    co_return answer(listing(true, root_trim, *root, std::nullopt, ordered_json::array(),
                             "Path is outside the allowed output directory"));
  const std::string base = without_trailing_slashes(cwd);
  ordered_json list = ordered_json::array();
  for (const auto& e : found.entries)
    list.push_back(ordered_json{{"name", e.name}, {"path", base + "/" + e.name}, {"is_dir", e.is_dir}, {"size", e.size}});
  std::optional<std::string> parent;
  if (cwd != root_trim) {
    const size_t slash = cwd.rfind('/');
    parent = slash == 0 || slash == std::string::npos ? std::string("/") : cwd.substr(0, slash);
  }
  ordered_json result = listing(true, root_trim, cwd, parent, std::move(list), std::nullopt);
  if (paged) {
    result["page"] = page;
    result["pages"] = std::max<std::uint64_t>(1, (found.total + kMaxBrowseEntries - 1) / kMaxBrowseEntries);
  }
  if (found.total > found.entries.size()) result["omitted"] = found.total - found.entries.size();
  co_return answer(result);
}

asio::awaitable<http::Response> browse_open_handler(http::Request& request) {
  auto query = read_query(request, {"dir", "path"});
  if (!query) co_return query.error();
  auto error = [](std::string message) { return json_response(dump(nlohmann::json{{"error", std::move(message)}})); };
  const auto view = current_view();
  if (!view->options.browse_root) co_return error("Browsing is not enabled");
  auto path = query->find("path");
  if (path == query->end()) co_return error("Missing path");
  const auto& config = view->config;
  if (!config) co_return error("SSH not configured");
  auto root = co_await get_canonical_root(*view, *config);
  if (!root) co_return error("Could not resolve the output directory");
  // No command line can name such a file (its later reads could not either).
  if (holds_line_break_or_nul(path->second))
    co_return error("Cannot open a file whose name holds a line feed, carriage return or NUL character");

  const std::string command = std::string(posix_realpath_function()) + "p=$(brindlex_realpath e " +
                              quote_path(path->second) + " 2>/dev/null) && [ -f \"$p\" ] && printf '%s\\0%s\\0' \"$p\" \"$(stat -c%s -- \"$p\" "
                              "2>/dev/null || stat -f%z -- \"$p\" 2>/dev/null)\"";
  auto out = co_await remote::run_in_shell(*config, command, false);
  if (!out) co_return error("Not a file");
  const std::string& text = out->output;
  const size_t sep = text.find('\0');
  if (sep == std::string::npos || sep == 0) co_return error("Not a file");
  const std::string resolved = text.substr(0, sep);
  std::string_view size_text = std::string_view(text).substr(sep + 1);
  size_text = size_text.substr(0, size_text.find('\0'));
  const std::uint64_t size = read_decimal_size(size_text);
  if (!inside_root(*root, resolved)) co_return error("Path is outside the allowed output directory");

  const size_t slash = resolved.rfind('/');
  std::string name = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
  if (name.empty()) name = "file";
  const size_t dot = name.rfind('.');
  const std::string ext = ascii_lower(dot == std::string::npos ? name : name.substr(dot + 1));
  const std::string mime = mime_for_ext(ext);
  view->remote_files.with([&](RemoteFiles& files) { files[name] = RemoteFileEntry{name, resolved, size, mime, true}; });
  for (auto& index : co_await find_sidecar_indexes(resolved, ext, *config))
    view->remote_files.with([&](RemoteFiles& files) {
      files[index.name] = RemoteFileEntry{index.name, index.remote_path, index.size, "application/octet-stream", false};
    });
  view->row_counts.with([&](RowCountCache& cache) {
    cache.erase(name);
    cache.erase("__ds_method__" + name);
  });
  view->file_memos.with([&](FileMemos& memos) { memos.erase(name); });
  nlohmann::json ok{{"filename", name}, {"mime", mime}, {"remote", true}, {"size", size}};
  co_return json_response(ok.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace brindlex::viewer
