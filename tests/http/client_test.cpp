/*
 * Runs HttpClient against an HttpStub and checks both ends: what send returns to the caller and
 * which requests the stub recorded. A send gives a response once a status line has arrived and the
 * answer can be used, so an unfollowed 302, a 404 and a 503 with a cut body all count as
 * responses. A refused address, a time-out, a redirect loop or a body over the limit gives an
 * error text instead. Form encoding and charset decoding are checked separately, without a server.
 */
#include "http/client.hpp"

#include <gtest/gtest.h>

#include "support/http_stub.hpp"

namespace brindlex {
namespace {

using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// Sets no time-out, body limit, headers or body, so those keep the defaults of HttpRequest; a test
// that needs others changes the returned request.
HttpRequest make(std::string method, std::string url, bool follow = true) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.follow_redirects = follow;
  return r;
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  // A handler given to the constructor answers whatever path is asked, so no route is needed. It
  // echoes the method, which ties each answer to its request: PATCH comes back as
  // {"method":"PATCH"}.
  HttpStub stub([](const StubRequest& r) {
    StubResponse res = StubResponse::json(201, R"({"method":")" + r.method + "\"}");
    res.headers.emplace_back("X-Answer", "42");
    return res;
  });
  HttpClient client;
  // One client sends all four in turn, and the stub records them in this order, which is why
  // reqs[1] below is the PATCH.
  for (std::string method : {"POST", "PATCH", "DELETE", "PUT"}) {
    HttpRequest req;
    req.method = method;
    req.url = stub.base_url() + "/repos/o/r?x=1";
    req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
    req.body = R"({"k":"v"})";
    auto res = client.send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"method":")" + method + "\"}");
    // Sent as X-Answer and looked up in lower case: header names compare without regard to case.
    EXPECT_EQ(res->header("x-answer"), "42");
    EXPECT_FALSE(res->body_error);
  }
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].target, "/repos/o/r?x=1");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer t");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"k":"v"})");
  // Without an Expect field the client does not ask for an interim 100 answer before it sends the
  // body.
  EXPECT_FALSE(reqs[0].header("Expect"));
}

TEST(HttpClient, BodyWithoutContentTypeGetsNone) {
  HttpStub stub;
  HttpClient client;
  HttpRequest post = make("POST", stub.base_url() + "/p", true);
  // True means that an answer came, not that it was a success: this stub has no routes at all.
  ASSERT_TRUE(client.send(post));
  HttpRequest del = make("DELETE", stub.base_url() + "/d", true);
  auto res = client.send(del);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // no route
  EXPECT_EQ(res->body, "no route");
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].header("Content-Type"));
  // An empty POST still states its length, so the server need not guess whether a body follows.
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, "");
}

TEST(HttpClient, FollowsRedirectsOnlyToHttp) {
  HttpStub stub;
  // The Location is a bare path, so the client has to resolve it against the URL it asked for.
  stub.route("GET", "/old", StubResponse{302, {{"Location", "/new"}}, "", {}, std::nullopt});
  stub.route("GET", "/new", StubResponse::text(200, "moved here"));
  stub.route("GET", "/file", StubResponse{302, {{"Location", "file:///etc/passwd"}}, "", {}, std::nullopt});
  stub.route("GET", "/loop", StubResponse{302, {{"Location", "/loop"}}, "", {}, std::nullopt});
  HttpClient client;
  auto res = client.send(make("GET", stub.base_url() + "/old", true));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "moved here");
  auto not_followed = client.send(make("GET", stub.base_url() + "/old", false));
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->header("location"), "/new");
  // A redirect that leaves http is an error; the caller does not get the 302 in its place.
  EXPECT_FALSE(client.send(make("GET", stub.base_url() + "/file", true)));
  // The route points at itself, so this send ends only because the client gives up on the chain.
  EXPECT_FALSE(client.send(make("GET", stub.base_url() + "/loop", true)));
}

TEST(HttpClient, RefusesNonHttpAddresses) {
  HttpClient client;
  for (std::string url : {"", "/api/pipelines", "localhost:8080/x", "file:///etc/passwd", "ftp://127.0.0.1/x",
                          "http://", "http:///path"}) {
    auto res = client.send(make("GET", url, true));
    ASSERT_FALSE(res) << url;
    // Checking the text tells a refusal of the address from a connection that was tried and
    // failed.
    EXPECT_NE(res.error().find("not an absolute http or https URL"), std::string::npos) << res.error();
  }
}

TEST(HttpClient, TimeOutIsNoResponse) {
  HttpStub stub;
  StubResponse slow = StubResponse::text(200, "late");
  // The delay is fifteen times the 200 ms time-out set below, so a slow machine cannot let the
  // answer win.
  slow.delay = std::chrono::milliseconds(3000);
  stub.route("GET", "/slow", slow);
  HttpClient client;
  HttpRequest req = make("GET", stub.base_url() + "/slow");
  req.timeout = std::chrono::milliseconds(200);
  auto res = client.send(req);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find(req.url), std::string::npos) << res.error();
  EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
}

TEST(HttpClient, BrokenBodyKeepsStatus) {
  HttpStub stub;
  // The raw text promises 100 bytes and delivers three. The status line and headers were whole, so
  // send still succeeds, with "abc" as the body and body_error set.
  stub.route("GET", "/cut",
             StubResponse{0, {}, "", {}, std::string("HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nabc")});
  // With no status line there is nothing to report, so this one is an error.
  stub.route("GET", "/garbage", StubResponse{0, {}, "", {}, std::string("not http at all\r\n\r\n")});
  HttpClient client;
  auto res = client.send(make("GET", stub.base_url() + "/cut", true));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(res->body_error);
  EXPECT_EQ(res->body, "abc");
  EXPECT_FALSE(client.send(make("GET", stub.base_url() + "/garbage", true)));
}

TEST(HttpClient, StoppedServerRefuses) {
  HttpClient client;
  std::string url;
  {
    HttpStub stub;
    url = stub.base_url() + "/x";
    ASSERT_TRUE(client.send(make("GET", url, true)));  // keeps a pooled connection
    // The stop must come after a successful send: the client then holds a connection that has gone
    // dead, and must report an error for it.
    stub.stop();
    EXPECT_FALSE(client.send(make("GET", url, true)));
  }
}

TEST(HttpText, FormEncodingAndDecoding) {
  // Space becomes "+", so a real plus has to become %2B. The é is two UTF-8 bytes and gives two
  // escapes, %C3%A9. Of the marks here "*", "-", "." and "_" stay as they are, while "~" is
  // escaped.
  EXPECT_EQ(form_urlencode("a b&c=d/é*-._~+"), "a+b%26c%3Dd%2F%C3%A9*-._%7E%2B");
  EXPECT_EQ(form_urlencode(""), "");
  // Each row is input, charset, expected UTF-8. With no charset the bytes are read as UTF-8, and
  // an unknown name is no error. The encoded surrogate ED A0 80 gives three replacement
  // characters, one for each byte.
  std::tuple<std::string, std::string, std::string> cases[] = {
      {"plain", "", "plain"},
      {"caf\xC3\xA9", "UTF-8", "caf\xC3\xA9"},
      {"caf\xE9", "", "caf\xEF\xBF\xBD"},               // invalid UTF-8 becomes U+FFFD
      {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"\xED\xA0\x80x", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // no surrogates
      {"ok", "no-such-charset", "ok"},
  };
  for (const auto& [in, charset, out] : cases) EXPECT_EQ(decode_text(in, charset), out) << in << " " << charset;

  HttpResponse r;
  // The charset is found behind another parameter, in quotes and in capitals; E9 then reads as é.
  r.headers = {{"content-type", "text/plain; format=x; charset=\"ISO-8859-1\""}};
  r.body = "\xE9";
  EXPECT_EQ(r.text(), "\xC3\xA9");
}

}  // namespace
}  // namespace brindlex

namespace brindlex {
namespace {

TEST(HttpClient, BodyLimitRefusesALongerAnswer) {
  test::HttpStub stub;
  stub.route("GET", "/big", test::StubResponse::text(200, std::string(300'000, 'x')));
  stub.route("GET", "/fits", test::StubResponse::text(200, std::string(1000, 'y')));
  HttpClient client;
  HttpRequest req;
  // The limit is inclusive: a body of exactly 1000 bytes passes below, and the 300,000 byte one
  // fails as a whole rather than being cut.
  req.max_body = 1000;
  req.url = stub.base_url() + "/big";
  auto big = client.send(req);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "the answer of " + req.url + " is larger than the limit of 1000 bytes");
  req.url = stub.base_url() + "/fits";
  auto fits = client.send(req);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->body.size(), 1000u);
}

}  // namespace
}  // namespace brindlex
