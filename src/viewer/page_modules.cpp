#include "viewer/page_modules.hpp"

#include <string>

#include "base/embedded.hpp"

namespace brindlex::embedded {
EmbeddedSet page_modules();
EmbeddedSet viewer_page();
}

namespace brindlex::viewer {
namespace {

namespace bhttp = boost::beast::http;

http::Response module_response(std::optional<std::string_view> bytes) {
  // A module script runs only when it comes with a JavaScript type.
  auto response = http::make_response(bhttp::status::ok, std::string(bytes ? *bytes : std::string_view{}),
                                      "text/javascript; charset=utf-8");
  response.message.set("X-Content-Type-Options", "nosniff");
  return response;
}

boost::asio::awaitable<http::Response> dom_module_handler(http::Request&) {
  co_return module_response(find_embedded(embedded::page_modules(), "dom.js"));
}

// The viewer page's own tables and text view, drawn where no plugin claims a file.
boost::asio::awaitable<http::Response> builtin_view_handler(http::Request&) {
  co_return module_response(find_embedded(embedded::viewer_page(), "builtin_view.js"));
}

}  // namespace

void add_page_module_routes(http::Router& router) {
  router.route(bhttp::verb::get, "/dom.js", dom_module_handler);
  router.route(bhttp::verb::get, "/builtin_view.js", builtin_view_handler);
}

}  // namespace brindlex::viewer
