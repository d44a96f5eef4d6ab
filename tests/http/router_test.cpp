// Router path patterns: one-segment and rest-of-path captures, percent-decoding, HEAD on GET
// routes, and the 404/405/400 answers (an encoded NUL anywhere in the path included).
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "support/run_to_end.hpp"

namespace brindlex::test {
namespace {

namespace bhttp = boost::beast::http;

// The parts of an answer that a case compares. An absent Allow field is stored as an empty string.
struct Seen {
  unsigned status;
  std::string body, allow;
};

// Calls the router's handler directly, with no socket or server between. The request is a local
// that the handler takes by reference, so the coroutine has to finish inside this function, which
// run_to_end sees to.
Seen call(const http::Router& router, bhttp::verb method, const std::string& target) {
  http::Request request;
  request.method(method);
  request.target(target);
  auto response = run_to_end(router.handler()(request));
  auto allow = response.message.find(bhttp::field::allow);
  return {response.message.result_int(), response.message.body(),
          allow == response.message.end() ? "" : std::string(allow->value())};
}

TEST(HttpRouter, PatternsCaptureDecodedPartsAndGetRoutesTakeHead) {
  http::Router router;
  // Writes the captures as "key=value;" in the order params yields them. A route without captures
  // therefore answers 200 with an empty body.
  auto echo = [](http::Request& r) -> boost::asio::awaitable<http::Response> {
    std::string out;
    for (const auto& [k, v] : r.params) out += k + "=" + v + ";";
    co_return http::make_response(bhttp::status::ok, out);
  };
  // The starred capture takes the rest of the path, slashes included, but needs at least one
  // character: "/file/" is a 404.
  router.route(bhttp::verb::get, "/file/{*filename}", echo);
  // The path is split at its literal slashes before decoding, so "%2Fetc" is one segment and name
  // becomes "/etc". A handler can thus receive slashes and ".." inside a capture.
  router.route(bhttp::verb::get, "/plugin/{name}/{*path}", echo);
  router.route(bhttp::verb::get, "/api/files", echo);
  router.route(bhttp::verb::post, "/api/save", echo);
  struct Case {
    bhttp::verb method;
    std::string target;
    unsigned status;
    std::string body, allow;
  };
  // Decoding happens once: "a%2500" gives the text "a%00", not a NUL. Bytes that are not valid
  // UTF-8 (FF, the overlong C0 AF, the surrogate ED A0 80) give 400. The NUL check comes before
  // matching, so "/nowhere%00" is 400 and not 404. HEAD runs the GET handler and its body is still
  // in the message at this level. A known path with the wrong method gives 405 and lists the
  // methods it takes.
  const Case cases[] = {
      {bhttp::verb::get, "/file/a/b.txt", 200, "filename=a/b.txt;", ""},
      {bhttp::verb::get, "/file/a%20b.txt?x=1", 200, "filename=a b.txt;", ""},
      {bhttp::verb::get, "/file/d%2Fe%25", 200, "filename=d/e%;", ""},
      {bhttp::verb::head, "/file/x", 200, "filename=x;", ""},
      {bhttp::verb::get, "/plugin/vcf-viewer/lib/x.js", 200, "name=vcf-viewer;path=lib/x.js;", ""},
      {bhttp::verb::get, "/plugin/p/..%2F..%2Fetc", 200, "name=p;path=../../etc;", ""},
      {bhttp::verb::get, "/plugin/%2Fetc/passwd", 200, "name=/etc;path=passwd;", ""},
      {bhttp::verb::get, "/api/files", 200, "", ""},
      {bhttp::verb::get, "/file/", 404, "", ""},
      {bhttp::verb::get, "/file", 404, "", ""},
      {bhttp::verb::get, "/plugin/p", 404, "", ""},
      {bhttp::verb::get, "/plugin//x", 404, "", ""},
      {bhttp::verb::get, "/api/files/x", 404, "", ""},
      {bhttp::verb::post, "/api/files", 405, "", "GET,HEAD"},
      {bhttp::verb::get, "/api/save", 405, "", "POST"},
      {bhttp::verb::get, "/file/%FF", 400, "Invalid URL: cannot parse path parameter", ""},
      {bhttp::verb::get, "/file/%C0%AF", 400, "Invalid URL: cannot parse path parameter", ""},
      {bhttp::verb::get, "/plugin/%ED%A0%80/x", 400, "Invalid URL: cannot parse path parameter", ""},
      {bhttp::verb::get, "/plugin/p/index.js%00", 400, "Invalid URL: the path holds a NUL byte", ""},
      {bhttp::verb::get, "/file/a%00b.txt", 400, "Invalid URL: the path holds a NUL byte", ""},
      {bhttp::verb::get, "/nowhere%00", 400, "Invalid URL: the path holds a NUL byte", ""},
      {bhttp::verb::get, "/file/a%2500", 200, "filename=a%00;", ""},
  };
  for (const auto& c : cases) {
    auto seen = call(router, c.method, c.target);
    EXPECT_EQ(seen.status, c.status) << c.target;
    EXPECT_EQ(seen.body, c.body) << c.target;
    EXPECT_EQ(seen.allow, c.allow) << c.target;
  }
}

}  // namespace
}  // namespace brindlex::test
