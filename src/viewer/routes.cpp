#include "viewer/routes.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "base/base64.hpp"
#include "base/clean_content.hpp"
#include "base/random.hpp"
#include "plugins/scan.hpp"
#include "viewer/page.hpp"
#include "viewer/page_modules.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using nlohmann::ordered_json;

http::Response text_response(bhttp::status status, std::string body) {
  return http::make_response(status, std::move(body), "text/plain; charset=utf-8");
}

http::Response json_response(std::string body) {
  return http::make_response(bhttp::status::ok, std::move(body), "application/json");
}

namespace {

// Remote range reads answer at most this much: a client follows Content-Range for the rest, and
// "bytes=0-" on a huge file never lands in memory whole.
constexpr std::uint64_t kMaxRangePiece = 8u * 1024 * 1024;
// Remote files this large are sent whole only streamed.
constexpr std::uint64_t kWholeReadLimit = 10'000'000;

bool is_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

std::string dump_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<http::Response> files_list_handler(http::Request&) {
  struct Item {
    std::string name, mime;
    std::uint64_t size;
    bool remote;
    size_t order;
  };
  std::vector<Item> items;
  const auto view = current_view();
  for (const auto& [name, entry] : view->files) items.push_back({name, entry.mime, entry.data.size(), false, items.size()});
  view->remote_files.with([&](const RemoteFiles& files) {
    for (const auto& [name, entry] : files)
      if (entry.listed) items.push_back({name, entry.mime, entry.size, true, items.size()});
  });
  // By bytes; of equal names the in-memory entry (added first) comes first.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return std::tie(a.name, a.order) < std::tie(b.name, b.order); });
  ordered_json list = ordered_json::array();
  for (const auto& i : items)
    list.push_back(ordered_json{{"name", i.name}, {"mime", i.mime}, {"size", i.size}, {"remote", i.remote}});
  co_return json_response(dump_json(list));
}

asio::awaitable<http::Response> reference_handler(http::Request&) {
  const auto view = current_view();
  ordered_json body{{"reference", view->options.reference ? ordered_json(*view->options.reference) : ordered_json(nullptr)}};
  co_return json_response(dump_json(body));
}

asio::awaitable<http::Response> index_handler(http::Request&) {
  const auto view = current_view();
  const std::string plugin_text = plugin_list_json(view->plugins);
  std::string viewer_text = "null";
  if (const auto& name = view->options.pipeline_viewer) {
    try {
      viewer_text = nlohmann::json(*name).dump();
    } catch (const std::exception&) {
      viewer_text = "null";
    }
  }
  const std::string nonce = random_base64url(16);
  http::Response r =
      http::make_response(bhttp::status::ok, render_index_page(plugin_text, viewer_text, nonce), "text/html; charset=utf-8");
  r.message.set("Content-Security-Policy", page_security_policy(nonce));
  r.message.set(bhttp::field::cache_control, "no-store");
  co_return r;
}

asio::awaitable<http::Response> logo_handler(http::Request&) {
  co_return http::make_response(bhttp::status::ok, std::string(logo_png()), "image/png");
}

asio::awaitable<http::Response> plugin_asset_handler(http::Request& request) {
  const std::string dir = plugins_dir_cell().get();
  PluginAsset asset = read_plugin_asset(dir, request.param("name"), request.param("path"));
  http::Response r =
      http::make_response(static_cast<bhttp::status>(asset.status), std::move(asset.body), asset.content_type);
  // A plugin file opened on its own gets an origin of its own too; scripts and stylesheets the
  // page loads are unaffected. No nosniff here: an entry script served as octet-stream (".mjs",
  // "Index.JS") would then be refused.
  r.message.set("Content-Security-Policy", "sandbox allow-scripts");
  co_return r;
}

// The range answer, or the whole-file answer when `range` is none.
http::Response bytes_response(std::string mime, std::string bytes, std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                              std::uint64_t total) {
  http::Response r = http::make_response(range ? bhttp::status::partial_content : bhttp::status::ok, {}, mime);
  r.message.set(bhttp::field::content_length, std::to_string(bytes.size()));
  if (range) r.message.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", range->first, range->second, total));
  r.message.set(bhttp::field::accept_ranges, "bytes");
  r.message.body() = std::move(bytes);
  return r;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(std::string_view value, std::uint64_t total) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  auto dash = value.find('-');
  if (dash == std::string_view::npos || value.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto read = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  auto start = read(value.substr(0, dash));
  if (!start) return std::nullopt;
  const std::string_view second = value.substr(dash + 1);
  std::uint64_t end = total == 0 ? 0 : total - 1;
  if (!second.empty()) {
    auto e = read(second);
    if (!e) return std::nullopt;
    end = *e;
  }
  if (*start >= total || *start > end) return std::nullopt;
  return std::pair{*start, std::min(end, total - 1)};
}

namespace {

asio::awaitable<http::Response> file_answer(http::Request& request) {
  const std::string filename(request.param("filename"));
  std::optional<std::string> range_value;
  if (auto it = request.find(bhttp::field::range); it != request.end() && is_header_text(it->value()))
    range_value = std::string(it->value());

  const auto view = current_view();
  if (auto it = view->files.find(filename); it != view->files.end()) {
    const FileEntry& e = it->second;
    if (!is_header_text(e.mime)) co_return text_response(bhttp::status::internal_server_error, "Invalid header value");
    if (range_value)
      if (auto range = parse_range_header(*range_value, e.data.size()))
        co_return bytes_response(e.mime, e.data.substr(range->first, range->second - range->first + 1), range,
                                 e.data.size());
    co_return bytes_response(e.mime, e.data, std::nullopt, 0);
  }

  auto entry = view->remote_files.with([&](const RemoteFiles& files) -> std::optional<RemoteFileEntry> {
    auto it = files.find(filename);
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
  if (!entry) co_return text_response(bhttp::status::not_found, "File not found");
  const auto& config = view->config;
  if (!config) co_return text_response(bhttp::status::internal_server_error, "SSH not configured");
  if (!is_header_text(entry->mime)) co_return text_response(bhttp::status::internal_server_error, "Invalid header value");

  // Runs one read and decodes its Base64 output; an error answer when any step fails.
  auto read_remote = [&](std::string command) -> asio::awaitable<Result<std::string>> {
    auto out = co_await remote::run_in_shell(*config, std::move(command), true);
    if (!out) co_return fail("SSH error: " + out.error().text);
    if (out->exit_status != 0) co_return fail("SSH error: " + std::string(trim_unicode_space(out->output)));
    auto bytes = base64_decode(trim_unicode_space(out->output));
    if (!bytes) co_return fail("decode error: " + bytes.error());
    co_return bytes;
  };

  if (range_value) {
    if (auto range = parse_range_header(*range_value, entry->size)) {
      const std::uint64_t start = range->first;
      const std::uint64_t count = std::min(range->second - start + 1, kMaxRangePiece);
      // The file may be shorter now than when it was listed: what it holds is sent, under the
      // range asked for.
      auto body = co_await open_remote_range(*config, entry->remote_path, start, count, entry->size);
      if (!body) co_return text_response(bhttp::status::internal_server_error, body.error());
      auto answer = http::make_response(bhttp::status::partial_content, {}, entry->mime);
      answer.message.set(bhttp::field::content_length, std::to_string(body->length));
      answer.message.set(bhttp::field::content_range,
                         fmt::format("bytes {}-{}/{}", start, start + count - 1, entry->size));
      answer.message.set(bhttp::field::accept_ranges, "bytes");
      answer.stream = std::move(body->stream);
      co_return answer;
    }
  }

  // A large file goes whole only as a stream, read piece by piece and never held: a download
  // gets every byte under the file's real length. HEAD tells the size without reading.
  if (entry->size >= kWholeReadLimit) {
    auto answer = http::make_response(bhttp::status::ok, {}, entry->mime);
    answer.message.set(bhttp::field::content_length, std::to_string(entry->size));
    answer.message.set(bhttp::field::accept_ranges, "bytes");
    if (request.method() == bhttp::verb::head) co_return answer;
    auto body = co_await open_remote_stream(*config, entry->remote_path, 0, entry->size);
    if (!body) co_return text_response(bhttp::status::internal_server_error, body.error());
    answer.stream = std::move(body->stream);
    co_return answer;
  }
  auto bytes = co_await read_remote("base64 -w 0 -- " + quote_path(entry->remote_path));
  if (!bytes) co_return text_response(bhttp::status::internal_server_error, bytes.error());
  co_return bytes_response(entry->mime, std::move(*bytes), std::nullopt, 0);
}

// Result files come from the pipeline (outside input): one opened on its own (an HTML report, an
// SVG) runs in a sandbox with an opaque origin, so its scripts never reach the viewer's routes
// with the user's cookie; the page's plugins still fetch the bytes. nosniff keeps a browser from
// reading a text/plain answer as HTML.
// A PDF is the exception: the browser's own PDF viewer refuses to start in a sandboxed document,
// and it runs apart from the page's origin; nosniff keeps the answer from being read as anything
// but a PDF.
void set_untrusted_content_headers(http::Response& response) {
  const bool pdf = response.message[boost::beast::http::field::content_type] == "application/pdf";
  if (!pdf) response.message.set("Content-Security-Policy", "sandbox allow-scripts");
  response.message.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

asio::awaitable<http::Response> file_handler(http::Request& request) {
  http::Response response = co_await file_answer(request);
  set_untrusted_content_headers(response);
  co_return response;
}

void add_viewer_routes(http::Router& router) {
  using bhttp::verb;
  router.route(verb::get, "/", index_handler);
  router.route(verb::get, "/logo.png", logo_handler);
  add_page_module_routes(router);
  router.route(verb::get, "/api/files", files_list_handler);
  router.route(verb::get, "/api/reference", reference_handler);
  router.route(verb::get, "/api/browse", browse_handler);
  router.route(verb::get, "/api/browse-open", browse_open_handler);
  router.route(verb::get, "/file/{*filename}", file_handler);
  router.route(verb::get, "/data/{*filename}", data_handler);
  router.route(verb::get, "/plugin/{name}/{*path}", plugin_asset_handler);
}

}  // namespace brindlex::viewer
