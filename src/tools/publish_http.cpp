/*
 * Sends requests without blocking the coroutine's thread, reads the replies, and checks names,
 * versions and addresses before they are used. The helpers keep no state between calls and report
 * bad input through their return values. The token check has to run before a request carrying the
 * token is built, because send_http does not look at the address.
 */
#include "tools/publish_http.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/blocking.hpp"
#include "core/github_url.hpp"

namespace brindlex {

boost::asio::awaitable<Result<HttpResponse>> send_http(const HttpClient& client, HttpRequest request) {
  // The request moves into the closure, but the client is held by reference, so it must stay alive
  // until the awaited call finishes.
  auto send = [&client, request = std::move(request)] { return client.send(request); };
  co_return co_await run_blocking(std::move(send));
}

Result<nlohmann::json> json_body(const HttpResponse& response) {
  // A body that failed to arrive is reported first, so the caller sees that cause and not a parse
  // error about truncated text.
  if (response.body_error) return fail(*response.body_error);
  try {
    return nlohmann::json::parse(response.body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string status_with_reason(unsigned status) {
  static const std::pair<unsigned, const char*> kReasons[] = {
      {200, "OK"},           {201, "Created"},          {204, "No Content"},        {301, "Moved Permanently"},
      {302, "Found"},        {304, "Not Modified"},     {400, "Bad Request"},       {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},        {405, "Method Not Allowed"}, {409, "Conflict"},
      {410, "Gone"},         {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (auto [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  // A code outside the table, such as 418, comes back as the bare number.
  return std::to_string(status);
}

std::optional<std::string> github_safe_path(std::string_view path) { return github_path_encode(path); }

bool is_github_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Explicit ranges keep the test independent of the locale; any byte of a non-ASCII character
  // fails it.
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool is_plain_version(std::string_view version) {
  int parts = 0;
  // "1.2.3" passes with three parts, "1.2" stops at two, and "1..3" or "1.2." fails on an empty
  // part.
  while (true) {
    auto dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool token_may_go_to(std::string_view url) {
  // Relative or malformed addresses do not parse and are refused.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  if (parsed->scheme_id() == boost::urls::scheme::https) return true;
  if (parsed->scheme_id() != boost::urls::scheme::http) return false;
  const std::string host = parsed->host();
  // The whole host must match, so a name that merely starts with localhost does not pass.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

std::optional<std::string> registry_token_refusal(std::string_view base) {
  if (token_may_go_to(base)) return std::nullopt;
  return fmt::format(
      "Refusing to send your GitHub token to the registry at '{}': only https addresses (or this machine) may "
      "receive it. Check the registry address in the Brindlex app.",
      base);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace brindlex
