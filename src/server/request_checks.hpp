#pragma once
// The two layers around every route of the MCP daemon: the access checks (a loopback Origin, then
// the bearer token) and the recording of each request.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.hpp"

namespace brindlex {

inline constexpr std::string_view kServerTarget = "brindlex_desktop::mcp::server";
inline constexpr std::string_view kDaemonTarget = "brindlex_desktop::mcp::daemon";

// Whether a header value counts at all: present, not empty, printable ASCII or tab throughout.
bool header_value_counts(std::optional<std::string_view> value);
// An origin of the loopback host: http or https, "://", 127.0.0.1 or localhost, optionally ":"
// and digits, nothing more; exact, letter case included.
bool is_loopback_origin(std::string_view origin);
// The daemon's token as the digest that requests are checked against, taken once at start.
class BearerToken {
 public:
  explicit BearerToken(std::string_view token);
  // "Bearer " followed by the token, blanks around the token allowed. Compared in constant time.
  bool matches(std::optional<std::string_view> authorization) const;

 private:
  std::array<unsigned char, 32> digest_;
};
// BearerToken(token).matches(authorization).
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);

// Answers 403 "Forbidden: non-loopback Origin" or 401 "Unauthorized" itself, or passes on.
boost::asio::awaitable<http::Response> auth_middleware(const BearerToken& token, http::Request& request,
                                                       const http::Handler& next);
// Opens the "mcp_req" span for the request and records "request" and "response" in it.
boost::asio::awaitable<http::Response> logging_middleware(http::Request& request, const http::Handler& next);

}  // namespace brindlex
