#include "server/request_checks.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>

#include "base/random.hpp"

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
  // The digest is fetched and a context made once per thread: looking the digest up by name and
  // making a context on every call cost more than hashing a token.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* const digest = md != nullptr ? md : EVP_sha256();
  if (ctx && EVP_DigestInit_ex2(ctx.get(), digest, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1)
    return out;
  EVP_Digest(text.data(), text.size(), out.data(), &len, digest, nullptr);
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 8 lowercase hex digits: the start of a random version-4 UUID, which is all random bits. The id
// only ties a request's records together, so a generator seeded once per thread serves; asking
// the system's generator for every request costs more than the request.
std::string request_id() {
  thread_local std::mt19937 bits = [] {
    std::uint32_t seed = 0;
    random_bytes({reinterpret_cast<unsigned char*>(&seed), sizeof seed});
    return std::mt19937(seed);
  }();
  return fmt::format("{:08x}", static_cast<std::uint32_t>(bits()));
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

BearerToken::BearerToken(std::string_view token) : digest_(sha256(token)) {}

bool BearerToken::matches(std::optional<std::string_view> authorization) const {
  if (!header_value_counts(authorization)) return false;
  std::string_view value = *authorization;
  if (!value.starts_with("Bearer ")) return false;
  // Digests of equal size, compared without an early exit: the time tells nothing of the token.
  auto given = sha256(trim_blanks(value.substr(7)));
  return CRYPTO_memcmp(given.data(), digest_.data(), given.size()) == 0;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
  return BearerToken(token).matches(authorization);
}

boost::asio::awaitable<http::Response> auth_middleware(const BearerToken& token, http::Request& request,
                                                       const http::Handler& next) {
  auto origin = first_header(request, bhttp::field::origin);
  if (header_value_counts(origin) && !is_loopback_origin(*origin)) {
    span_event(request, log::Level::Warn, "rejected non-loopback Origin", {{"origin", std::string(*origin)}});
    co_return http::make_response(bhttp::status::forbidden, "Forbidden: non-loopback Origin");
  }
  if (!token.matches(first_header(request, bhttp::field::authorization))) {
    span_event(request, log::Level::Warn, "rejected request with missing or invalid Bearer token");
    co_return http::make_response(bhttp::status::unauthorized, "Unauthorized");
  }
  co_return co_await next(request);
}

boost::asio::awaitable<http::Response> logging_middleware(http::Request& request, const http::Handler& next) {
  // With nowhere to record them, the span and its fields are not worth building.
  if (!log::enabled()) co_return co_await next(request);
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
