/*
 * Builds GitHub REST requests and sends them from coroutines, passing the blocking HttpClient call
 * to run_blocking and resuming with its result. Both fetches share one header builder and one
 * status test. A failed send, a status outside 200..299 or a body error all become nullopt, so a
 * caller cannot tell a 404 from a lost connection.
 */
#include "tools/github.hpp"

#include <nlohmann/json.hpp>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kUserAgent = "brindlex-desktop";

bool success(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

}  // namespace

HttpHeaders github_headers(const std::optional<std::string>& token) {
  HttpHeaders headers{{"User-Agent", std::string(kUserAgent)}};
  // An empty token counts as none, so a bare "Bearer " is not sent.
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

boost::asio::awaitable<std::optional<std::string>> fetch_github_file(const HttpClient& client, std::string owner,
                                                                     std::string repo, std::string path,
                                                                     std::optional<std::string> token) {
  // Encoded part by part: a ".." (which libcurl would fold), "?" or "#" would otherwise reach
  // another API path with the token attached.
  auto encoded = github_path_encode(path);
  if (!encoded) co_return std::nullopt;
  HttpRequest request;
  request.url = github_api_url("/repos/" + owner + "/" + repo + "/contents/" + *encoded);
  request.headers = {{"Accept", "application/vnd.github.raw"}};
  for (auto& header : github_headers(token)) request.headers.push_back(std::move(header));

  // The closure owns the request but only refers to `client`, which the caller must keep alive
  // until this coroutine has finished.
  auto send = [&client, request = std::move(request)] { return client.send(request); };
  auto response = co_await run_blocking(std::move(send));
  if (!response || !success(*response) || response->body_error) co_return std::nullopt;
  co_return response->text();
}

boost::asio::awaitable<std::optional<std::string>> fetch_github_login(std::optional<std::string> token) {
  if (!token || token->empty()) co_return std::nullopt;
  HttpRequest request;
  request.url = github_api_url("/user");
  request.headers = github_headers(token);

  // The client lives inside the closure, so the caller has none to keep alive.
  auto send = [request = std::move(request)] {
    HttpClient client;
    return client.send(request);
  };
  auto response = co_await run_blocking(std::move(send));
  if (!response || !success(*response) || response->body_error) co_return std::nullopt;

  // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
  auto body = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) co_return std::nullopt;
  auto login = body.find("login");
  // The type is checked first because get<std::string>() throws on a non-string, such as {"login":
  // null}.
  if (login == body.end() || !login->is_string()) co_return std::nullopt;
  co_return login->get<std::string>();
}

}  // namespace brindlex
