#include "core/api_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "support/http_stub.hpp"
#include "support/run_to_end.hpp"

namespace brindlex {
namespace {

using test::HttpStub;
using test::StubResponse;

const char* kSummary = R"({"pipeline_id": 1, "name": "rnaseq", "description": "d", "tools": ["star"],
  "input_formats": [], "output_formats": [], "tags": ["rna"], "github_url": "https://github.com/o/r",
  "author": "ann", "version": "1.0.0", "verified": false})";

const char* kPipeline = R"({"pipeline_id": -3, "name": "wgs", "description": "d", "tools": [],
  "input_formats": [], "output_formats": [], "tags": [], "github_url": "https://github.com/o/r",
  "metadata_json": null, "author": "bo", "version": "1.0.0", "verified": true, "git_tag": "wgs/v1.0.0"})";

template <class T>
T await(boost::asio::awaitable<T> op) {
  return test::run_to_end(std::move(op));
}

// A port on 127.0.0.1 that is bound but not listening, so connecting to it is refused.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(RegistryClient, TrimsTrailingSlashesOnly) {
  EXPECT_EQ(RegistryClient("http://h/hub///").base_url(), "http://h/hub");
  EXPECT_EQ(RegistryClient("http://h/hub").base_url(), "http://h/hub");
  EXPECT_EQ(RegistryClient("///").base_url(), "");
  EXPECT_EQ(RegistryClient("").base_url(), "");
}

TEST(RegistryClient, ListSearchAndGetSendPlainGets) {
  HttpStub stub;
  stub.route("GET", "/hub/api/pipelines", StubResponse::json(200, std::string("[") + kSummary + "]"));
  stub.route("GET", "/hub/api/pipelines/-3", StubResponse::json(200, kPipeline));
  RegistryClient client(stub.base_url() + "/hub//");

  auto list = await(client.list());
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).name, "rnaseq");

  auto found = await(client.search("rna seq & more=100%/é"));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(await(client.search("")));

  auto p = await(client.get_pipeline(-3));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->name, "wgs");
  EXPECT_EQ(p->git_tag, "wgs/v1.0.0");

  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/hub/api/pipelines");
  EXPECT_EQ(reqs[1].target, "/hub/api/pipelines?q=rna+seq+%26+more%3D100%25%2F%C3%A9");
  EXPECT_EQ(reqs[2].target, "/hub/api/pipelines?q=");
  EXPECT_EQ(reqs[3].target, "/hub/api/pipelines/-3");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_FALSE(r.header("Authorization"));
  }
  // The registry decodes the query back to the same single value.
  auto parsed = boost::urls::parse_origin_form(reqs[1].target);
  ASSERT_TRUE(parsed);
  auto params = parsed->params();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ((*params.begin()).key, "q");
  EXPECT_EQ((*params.begin()).value, "rna seq & more=100%/é");
}

TEST(RegistryClient, AnswerCases) {
  struct Case {
    const char* name;
    StubResponse response;
    std::string want;  // shown text, or "" for success; "HTTP error: " matches as a prefix
    std::size_t list_size = 0;
  } cases[] = {
      {"empty list", StubResponse::json(200, " [ ]\n"), "", 0},
      {"two summaries", StubResponse::json(200, std::string("[") + kSummary + "," + kSummary + "]"), "", 2},
      {"204 is a decoding failure", StubResponse{204, {}, "", {}, std::nullopt}, "HTTP error: "},
      {"non-JSON body", StubResponse::text(200, "<html>hi</html>"), "HTTP error: "},
      {"object where list expected", StubResponse::json(200, kSummary), "HTTP error: "},
      {"bad element", StubResponse::json(200, R"([{"name": "x"}])"), "HTTP error: "},
      {"404 with body", StubResponse::text(404, "Pipeline not found"), "Server error: 404 - Pipeline not found"},
      {"500 empty body", StubResponse{500, {}, "", {}, std::nullopt}, "Server error: 500 - "},
      {"418 JSON body unchanged", StubResponse::json(418, "{\"detail\": \"no\"}\n"),
       "Server error: 418 - {\"detail\": \"no\"}\n"},
      {"latin-1 error body", StubResponse{503, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9", {},
                                          std::nullopt},
       "Server error: 503 - caf\xC3\xA9"},
      {"unreadable error body", StubResponse{0, {}, "", {}, std::string("HTTP/1.1 502 Bad\r\nContent-Length: 50\r\n\r\nxy")},
       "Server error: 502 - "},
      {"cut 200 body", StubResponse{0, {}, "", {}, std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n[")},
       "HTTP error: "},
      {"redirect to a list", StubResponse{301, {{"Location", "/moved"}}, "", {}, std::nullopt}, "", 1},
  };
  for (auto& c : cases) {
    HttpStub stub;
    stub.route("GET", "/api/pipelines", c.response);
    stub.route("GET", "/moved", StubResponse::json(200, std::string("[") + kSummary + "]"));
    RegistryClient client(stub.base_url());
    auto r = await(client.list());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->size(), c.list_size) << c.name;
    } else if (c.want == "HTTP error: ") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ApiError::Kind::Http) << c.name;
      EXPECT_TRUE(r.error().to_string().starts_with("HTTP error: ")) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, ApiError::Kind::Server) << c.name;
      EXPECT_EQ(r.error().to_string(), c.want) << c.name;
    }
  }
}

TEST(RegistryClient, DecodingFailuresLookAlike) {
  HttpStub stub;
  stub.route("GET", "/api/pipelines/1", StubResponse::json(200, "{}"));
  stub.route("GET", "/api/pipelines/2", StubResponse::json(200, "not json"));
  RegistryClient client(stub.base_url());
  auto a = await(client.get_pipeline(1));
  auto b = await(client.get_pipeline(2));
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  // The reader's own message ("missing field ...") is not passed on.
  EXPECT_EQ(a.error().to_string().find("missing field"), std::string::npos) << a.error().to_string();
  EXPECT_EQ(a.error().to_string().substr(0, 40), b.error().to_string().substr(0, 40));
}

TEST(RegistryClient, UnreachableOrInvalidAddressIsHttpError) {
  RefusedPort refused;
  for (const std::string& base : {refused.url(), std::string(""), std::string("not a url")}) {
    RegistryClient client(base);
    auto l = await(client.list());
    auto s = await(client.search("x"));
    auto g = await(client.get_pipeline(1));
    ASSERT_FALSE(l);
    ASSERT_FALSE(s);
    ASSERT_FALSE(g);
    for (const auto* e : {&l.error(), &s.error(), &g.error()}) {
      EXPECT_EQ(e->kind, ApiError::Kind::Http) << base;
      EXPECT_TRUE(e->to_string().starts_with("HTTP error: ")) << e->to_string();
    }
  }
  // A failed send names the address asked for.
  RegistryClient client(refused.url());
  auto l = client.list_blocking();
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().to_string().find(refused.url() + "/api/pipelines"), std::string::npos) << l.error().to_string();
}

TEST(RegistryClient, ErrorTexts) {
  EXPECT_EQ(ApiError::http("boom").to_string(), "HTTP error: boom");
  EXPECT_EQ(ApiError::server(404, "gone").to_string(), "Server error: 404 - gone");
  EXPECT_EQ(ApiError::server(500, "").to_string(), "Server error: 500 - ");
}

TEST(RegistryClient, ConcurrentCallsShareOneClient) {
  HttpStub stub;
  StubResponse slow = StubResponse::json(200, std::string("[") + kSummary + "]");
  slow.delay = std::chrono::milliseconds(100);
  stub.route("GET", "/api/pipelines", slow);
  RegistryClient client(stub.base_url());
  boost::asio::io_context io;
  std::vector<std::future<ApiResult<std::vector<PipelineSummary>>>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(boost::asio::co_spawn(io, client.list(), boost::asio::use_future));
  io.run();
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(stub.request_count(), 4u);
}

}  // namespace
}  // namespace brindlex
