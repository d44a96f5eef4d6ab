#include "viewer/page_modules.hpp"

#include <string>

#include "base/embedded.hpp"

namespace brindlex::embedded {
EmbeddedSet page_modules();
}

namespace brindlex::viewer {
namespace {

namespace bhttp = boost::beast::http;

boost::asio::awaitable<http::Response> dom_module_handler(http::Request&) {
  auto bytes = find_embedded(embedded::page_modules(), "dom.js");
  // A module script runs only when it comes with a JavaScript type.
  auto response = http::make_response(bhttp::status::ok, std::string(bytes ? *bytes : std::string_view{}),
                                      "text/javascript; charset=utf-8");
  response.message.set("X-Content-Type-Options", "nosniff");
  co_return response;
}

}  // namespace

void add_page_module_routes(http::Router& router) { router.route(bhttp::verb::get, "/dom.js", dom_module_handler); }

}  // namespace brindlex::viewer
