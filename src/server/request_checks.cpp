#include "server/request_checks.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace brindlex {
namespace bhttp = boost::beast::http;

namespace {

std::optional<std::string_view> first_header(const http::Request& request, bhttp::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 8 lowercase hex digits: the start of a random version-4 UUID, which is all random bits.
std::string request_id() {
  unsigned char bytes[4];
  RAND_bytes(bytes, sizeof bytes);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

void span_event(const http::Request& request, log::Level level, std::string_view message, log::Fields fields = {}) {
  if (request.span)
    request.span->event(level, kServerTarget, message, std::move(fields));
  else
    log::event(level, kServerTarget, message, std::move(fields));
}

}  // namespace

bool header_value_counts(std::optional<std::string_view> value) {
  if (!value || value->empty()) return false;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest = origin;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return false;
  if (rest.starts_with("127.0.0.1"))
    rest.remove_prefix(9);
  else if (rest.starts_with("localhost"))
    rest.remove_prefix(9);
  else
    return false;
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1) return false;
  rest.remove_prefix(1);
  for (char c : rest)
    if (c < '0' || c > '9') return false;
  return true;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!header_value_counts(authorization)) return false;
  std::string_view value = *authorization;
  if (!value.starts_with("Bearer ")) return false;
  // Digests of equal size, compared without an early exit: the time tells nothing of the token.
  auto given = sha256(trim_blanks(value.substr(7)));
  auto expected = sha256(token);
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

boost::asio::awaitable<http::Response> auth_middleware(const std::string& token, http::Request& request,
                                                       const http::Handler& next) {
  auto origin = first_header(request, bhttp::field::origin);
  if (header_value_counts(origin) && !is_loopback_origin(*origin)) {
    span_event(request, log::Level::Warn, "rejected non-loopback Origin", {{"origin", std::string(*origin)}});
    co_return http::make_response(bhttp::status::forbidden, "Forbidden: non-loopback Origin");
  }
  if (!bearer_matches(first_header(request, bhttp::field::authorization), token)) {
    span_event(request, log::Level::Warn, "rejected request with missing or invalid Bearer token");
    co_return http::make_response(bhttp::status::unauthorized, "Unauthorized");
  }
  co_return co_await next(request);
}

boost::asio::awaitable<http::Response> logging_middleware(http::Request& request, const http::Handler& next) {
  auto span = std::make_shared<log::Span>("mcp_req", log::Fields{{"conn", request_id()}});
  request.span = span;
  span->event(log::Level::Info, kServerTarget, "request",
              {{"method", std::string(request.method_string())}, {"path", http::request_path(request)}});
  http::Response response = co_await next(request);
  const auto status = response.message.result();
  span->event(log::Level::Info, kServerTarget, "response",
              {{"status", fmt::format("{} {}", static_cast<unsigned>(status), std::string(bhttp::obsolete_reason(status)))}});
  co_return response;
}

}  // namespace brindlex
