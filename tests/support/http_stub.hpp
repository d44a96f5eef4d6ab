#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests: a stand-in for the registry, GitHub,
// AWS and the like.
//
//   test::HttpStub stub;                                   // listens at once, port from the system
//   stub.route("GET", "/api/pipelines", {200, {{"Content-Type", "application/json"}}, "[]"});
//   ... client requests stub.base_url() + "/api/pipelines?q=x" ...
//   auto reqs = stub.requests();                           // every request, in arrival order
//   EXPECT_EQ(reqs.at(0).query(), "q=x");
//
// Answers come from the handler when one is given, otherwise from the route table: the first
// route whose method and path (the target without its query) match exactly; no match answers
// 404 with the body "no route". A response may be delayed, or replaced by raw bytes written as
// they are (to stage broken answers). Connections are kept alive as HTTP/1.1 allows.
// The server runs on its own thread; the handler is called on that thread, one request at a time
// per connection, so it should not block (use `delay` rather than sleeping). The destructor
// stops the server and closes every connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex::test {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;  // "GET"
  std::string target;  // as sent: "/api/pipelines?q=a+b"
  StubHeaders headers; // as sent, in order
  std::string body;

  std::string path() const;   // target before "?"
  std::string query() const;  // target after "?", "" when none
  // First header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct StubResponse {
  unsigned status = 200;
  StubHeaders headers;  // Content-Length is added from the body
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  // When set, these bytes are written in place of a formatted response and the connection is
  // closed afterwards.
  std::optional<std::string> raw;

  static StubResponse json(unsigned status, std::string body);  // Content-Type: application/json
  static StubResponse text(unsigned status, std::string body);  // Content-Type: text/plain
};

class HttpStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  HttpStub();                          // answers from the route table
  explicit HttpStub(Handler handler);  // answers every request from the handler
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // Adds a route; may be called while the server runs.
  void route(std::string method, std::string path, StubResponse response);
  // Replaces the handler (or sets one); may be called while the server runs.
  void set_handler(Handler handler);

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  std::vector<StubRequest> requests() const;  // snapshot of every request so far
  std::size_t request_count() const;
  void clear_requests();

  // Stops listening and closes every connection; idempotent. Later connects are refused.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlex::test
