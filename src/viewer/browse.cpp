// Output-directory browsing: listings and file opening, confined to the browse root as the
// analysis machine resolves it (so links cannot lead out of it).
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/clean_content.hpp"
#include "core/mime.hpp"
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

// The view's browse root as the host resolves it; cached in the view.
asio::awaitable<std::optional<std::string>> get_canonical_root(const ShownView& view, const AppConfig& config) {
  if (auto cached = view.canonical_root.get()) co_return cached;
  const auto& root = view.browse_root;
  if (!root) co_return std::nullopt;
  auto out = co_await ssh_run_inner(config, "realpath -e -- " + quote_word(*root) + " 2>/dev/null", false);
  if (!out || out->exit_status != 0) co_return std::nullopt;
  std::string resolved(trim_unicode_space(clean_content(out->output)));
  if (resolved.empty()) co_return std::nullopt;
  view.canonical_root.set(resolved);
  co_return resolved;
}

// What one listing carries at most; the answer says how many more the folder holds.
constexpr std::size_t kMaxBrowseEntries = 2000;

ordered_json listing(bool enabled, std::string root, std::string cwd, std::optional<std::string> parent,
                     ordered_json entries, std::optional<std::string> error) {
  ordered_json j{{"enabled", enabled}, {"root", std::move(root)}, {"cwd", std::move(cwd)},
                 {"parent", parent ? ordered_json(*parent) : ordered_json(nullptr)}, {"entries", std::move(entries)}};
  if (error) j["error"] = *error;
  return j;
}

}  // namespace

asio::awaitable<http::Response> browse_handler(http::Request& request) {
  auto query = read_query(request, {"dir", "path"});
  if (!query) co_return query.error();
  auto answer = [](const ordered_json& j) { return json_response(dump(j)); };
  const auto view = current_view();
  if (!view->browse_root) co_return answer(listing(false, "", "", std::nullopt, ordered_json::array(), std::nullopt));
  const auto& config = view->config;
  if (!config) co_return answer(listing(true, "", "", std::nullopt, ordered_json::array(), "SSH not configured"));
  auto root = co_await get_canonical_root(*view, *config);
  if (!root)
    co_return answer(
        listing(true, "", "", std::nullopt, ordered_json::array(), "Could not resolve the output directory"));
  std::string target;
  if (auto dir = query->find("dir"); dir != query->end()) target = dir->second;
  else if (const auto& initial = view->initial_browse_dir) target = *initial;
  else target = *root;
  const std::string root_trim = without_trailing_slashes(*root);
  // No command line can name such a folder (the listing shows names that hold them).
  if (holds_line_break_or_nul(target))
    co_return answer(listing(true, root_trim, *root, std::nullopt, ordered_json::array(),
                             "Cannot open a folder whose name holds a line feed, carriage return or NUL character"));

  // One pass over the folder, whatever its size: find prints each entry's name, kind (links
  // followed) and size, NUL-terminated so that tabs and line feeds in names survive, sorted by
  // name as the shell's "*" would (a name holds no "/"); sed passes the first kMaxBrowseEntries
  // and then the number of entries. Hidden entries and links that lead nowhere (or in a loop)
  // are left out.
  const std::string command =
      "p=$(realpath -e -- " + quote_word(target) +
      ") && [ -n \"$p\" ] && printf 'ROOT\\t%s\\0' \"$p\" && { find \"$p\" -mindepth 1 -maxdepth 1 ! -name '.*' "
      "-printf '%f/%Y/%s\\0' 2>/dev/null | grep -a -z -v '/[LN?]/[0-9]*$' | sort -z -t/ -k1,1 | sed -z -n -e '1," +
      std::to_string(kMaxBrowseEntries) + "p' -e '$='; }";
  auto out = co_await ssh_run_stoppable(*config, command, false, request);
  const std::string text = out ? out->output : std::string();

  std::string cwd;
  struct Entry {
    std::string name;
    bool is_dir;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  std::uint64_t count = 0;
  std::string_view rest = text;
  for (bool first = true; !rest.empty(); first = false) {
    const size_t end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (first) {
      if (!rec.starts_with("ROOT\t")) break;
      cwd = std::string(rec.substr(5));
      continue;
    }
    const size_t s1 = rec.find('/');
    if (s1 == std::string_view::npos) {
      count = read_decimal_size(rec);
      continue;
    }
    const size_t s2 = rec.find('/', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    const bool is_dir = rec.substr(s1 + 1, s2 - s1 - 1) == "d";
    entries.push_back({std::string(rec.substr(0, s1)), is_dir, is_dir ? 0 : read_decimal_size(rec.substr(s2 + 1))});
  }
  if (!inside_root(*root, cwd))
    co_return answer(listing(true, root_trim, *root, std::nullopt, ordered_json::array(),
                             "Path is outside the allowed output directory"));
  const std::string base = without_trailing_slashes(cwd);
  ordered_json list = ordered_json::array();
  for (const auto& e : entries)
    list.push_back(ordered_json{{"name", e.name}, {"path", base + "/" + e.name}, {"is_dir", e.is_dir}, {"size", e.size}});
  std::optional<std::string> parent;
  if (cwd != root_trim) {
    const size_t slash = cwd.rfind('/');
    parent = slash == 0 || slash == std::string::npos ? std::string("/") : cwd.substr(0, slash);
  }
  ordered_json result = listing(true, root_trim, cwd, parent, std::move(list), std::nullopt);
  if (count > entries.size()) result["omitted"] = count - entries.size();
  co_return answer(result);
}

asio::awaitable<http::Response> browse_open_handler(http::Request& request) {
  auto query = read_query(request, {"dir", "path"});
  if (!query) co_return query.error();
  auto error = [](std::string message) { return json_response(dump(nlohmann::json{{"error", std::move(message)}})); };
  const auto view = current_view();
  if (!view->browse_root) co_return error("Browsing is not enabled");
  auto path = query->find("path");
  if (path == query->end()) co_return error("Missing path");
  const auto& config = view->config;
  if (!config) co_return error("SSH not configured");
  auto root = co_await get_canonical_root(*view, *config);
  if (!root) co_return error("Could not resolve the output directory");
  // No command line can name such a file (its later reads could not either).
  if (holds_line_break_or_nul(path->second))
    co_return error("Cannot open a file whose name holds a line feed, carriage return or NUL character");

  const std::string command = "p=$(realpath -e -- " + quote_word(path->second) +
                              " 2>/dev/null) && [ -f \"$p\" ] && printf '%s\\0%s\\0' \"$p\" \"$(stat -c%s -- \"$p\" "
                              "2>/dev/null || stat -f%z -- \"$p\" 2>/dev/null)\"";
  auto out = co_await ssh_run_inner(*config, command, false);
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
  std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const std::string mime = mime_for_ext(ext);
  view->remote_files.with([&](RemoteFiles& files) { files[name] = RemoteFileEntry{resolved, size, mime, true}; });
  for (auto& index : co_await find_sidecar_indexes(resolved, ext, *config))
    view->remote_files.with([&](RemoteFiles& files) {
      files[index.name] = RemoteFileEntry{index.remote_path, index.size, "application/octet-stream", false};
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
