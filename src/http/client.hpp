#pragma once
// A small blocking HTTP(S) client over libcurl. Run it through run_blocking from coroutines.
// Servers are verified against the system trust store; only http and https are spoken, also on
// redirects. One client pools its connections: it keeps finished transfer handles for reuse, so
// concurrent requests from several threads are fine.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"  // decode_text

namespace brindlex {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PATCH, PUT, DELETE, HEAD, ...
  std::string url;             // absolute http:// or https:// address
  HttpHeaders headers;         // sent as given, in order; no others besides libcurl's Accept/Host
  std::string body;            // sent when non-empty (and always for POST, possibly empty)
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};  // whole request, body included
  bool follow_redirects = true;               // at most 10
  std::size_t max_body = 0;                   // a longer answer body fails the request; 0: no limit
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;  // of the final response, names as the server wrote them
  std::string body;
  // Set when the status line and headers arrived but the body could not be read whole (the
  // connection broke, a bad chunk). `body` then holds what arrived.
  std::optional<std::string> body_error;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text in the character set that Content-Type declares (UTF-8 when none);
  // bytes that cannot be decoded become U+FFFD.
  std::string text() const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends one request and waits for the whole answer. The error text (no response arrived: the
  // address is not an absolute http/https URL, resolution, connection, TLS, time-out, too many
  // redirects) names the failure and the address asked for.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// application/x-www-form-urlencoded encoding of one name or value: letters, digits and "*-._"
// stay, a space becomes "+", every other byte is written as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

// RFC 3986 percent-encoding of one value: letters, digits and "-._~" stay, every other byte is
// written as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace brindlex
