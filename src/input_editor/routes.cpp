/*
 * Serves the input editor over HTTP: the page itself, the configuration, directory browsing and
 * saving. The handlers check the form of a request, await the matching answer function and send
 * its JSON through one dump helper. The page is put together once from embedded files and copied
 * for each request, so that a fresh nonce can go into the copy. The handlers become reachable when
 * add_input_routes registers them on a router.
 */
#include "input_editor/routes.hpp"

#include <string>
#include <string_view>

#include "base/embedded.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "input_editor/endpoints.hpp"
#include "viewer/page.hpp"
#include "viewer/routes.hpp"

namespace brindlex::embedded {
EmbeddedSet input_page();
}

namespace brindlex::viewer {
namespace {

namespace bhttp = boost::beast::http;

// A path that is not in the embedded set gives an empty view, so the page loses that part instead
// of failing.
std::string_view input_file(std::string_view path) {
  auto bytes = find_embedded(embedded::input_page(), path);
  return bytes ? *bytes : std::string_view{};
}

// The page with its stylesheet and script put in; the script runs by the nonce of each answer.
const std::string& page_template() {
  // Built by the first request and shared by later ones, so it still holds the nonce marker; a
  // handler changes a copy.
  static const std::string html = [] {
    std::string page(input_file("index.html"));
    auto put = [&page](std::string_view marker, std::string_view text) {
      auto at = page.find(marker);
      if (at != std::string::npos) page.replace(at, marker.size(), text);
    };
    put("/*@STYLE@*/", input_file("input.css"));
    put("/*@SCRIPT@*/", input_file("input.js"));
    return page;
  }();
  return html;
}

// Names and texts from the analysis machine may hold bytes that are not UTF-8.
std::string dump_answer(const nlohmann::json& answer) {
  // The library's default handler throws on invalid UTF-8; this one writes a replacement character
  // instead.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<http::Response> input_page_handler(http::Request&) {
  const std::string nonce = random_base64url(18);
  std::string page = page_template();
  // 7 is the length of the marker. Only its first occurrence is replaced.
  if (auto at = page.find("@NONCE@"); at != std::string::npos) page.replace(at, 7, nonce);
  auto response = http::make_response(bhttp::status::ok, std::move(page), "text/html; charset=utf-8");
  response.message.set("Content-Security-Policy", page_security_policy(nonce));
  response.message.set(bhttp::field::cache_control, "no-store");
  co_return response;
}

boost::asio::awaitable<http::Response> input_config_handler(http::Request&) {
  co_return json_response(dump_answer(co_await input_config_answer()));
}

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  // Without a semicolon the whole value is taken. "Application/JSON ; charset=utf-8" becomes
  // "application/json " here and loses its trailing space below.
  std::string type = ascii_lower(value.substr(0, semi));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

boost::asio::awaitable<http::Response> input_save_handler(http::Request& request) {
  auto type = request.find(bhttp::field::content_type);
  if (type == request.end() || !is_json_content_type(std::string_view(type->value().data(), type->value().size())))
    co_return text_response(bhttp::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
  auto body = read_input_save_body(request.body());
  if (!body)
    co_return text_response(bhttp::status::unprocessable_entity,
                            "Failed to deserialize the JSON body into the target type: " + body.error());
  co_return json_response(dump_answer(co_await input_save_answer(std::move(*body))));
}

boost::asio::awaitable<http::Response> input_browse_handler(http::Request& request) {
  auto query = read_query(request, {"path"});
  if (!query) co_return std::move(query.error());
  // An absent path is passed on as nullopt, not as an empty string.
  std::optional<std::string> path;
  if (auto it = query->find("path"); it != query->end()) path = it->second;
  co_return json_response(dump_answer(co_await input_browse_answer(std::move(path))));
}

}  // namespace

void add_input_routes(http::Router& router) {
  router.route(bhttp::verb::get, "/input", input_page_handler);
  router.route(bhttp::verb::get, "/api/input/config", input_config_handler);
  router.route(bhttp::verb::post, "/api/input/save", input_save_handler);
  router.route(bhttp::verb::get, "/api/input/browse", input_browse_handler);
}

}  // namespace brindlex::viewer
