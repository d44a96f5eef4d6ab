#include "tools/github.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/blocking.hpp"
#include "core/clean_content.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kApiBase = "https://api.github.com";
constexpr std::string_view kRawBase = "https://raw.githubusercontent.com";
constexpr std::string_view kUserAgent = "brindlex-desktop";

struct Bases {
  std::mutex mutex;
  std::string api{kApiBase};
  std::string raw{kRawBase};
};

Bases& bases() {
  static Bases b;
  return b;
}

bool success(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

}  // namespace

std::optional<GithubRepoRef> parse_github_url(std::string_view url) {
  std::string_view text = trim_unicode_space(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  constexpr std::string_view kHttps = "https://github.com/";
  constexpr std::string_view kHttp = "http://github.com/";
  if (text.starts_with(kHttps)) {
    text.remove_prefix(kHttps.size());
  } else if (text.starts_with(kHttp)) {
    text.remove_prefix(kHttp.size());
  } else {
    return std::nullopt;
  }

  // At most four pieces; the last keeps any further slashes.
  std::vector<std::string_view> pieces;
  while (pieces.size() < 3) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  pieces.push_back(text);
  if (pieces.size() < 2) return std::nullopt;

  GithubRepoRef ref{std::string(pieces[0]), std::string(pieces[1]), std::nullopt, {}};
  if (pieces.size() == 4 && pieces[2] == "tree") {
    std::string_view rest = pieces[3];
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      ref.branch = std::string(rest);
    } else {
      ref.branch = std::string(rest.substr(0, slash));
      ref.sub_path = std::string(rest.substr(slash + 1));
    }
  }
  return ref;
}

std::string github_api_base() {
  std::lock_guard lock(bases().mutex);
  return bases().api;
}

std::string github_raw_base() {
  std::lock_guard lock(bases().mutex);
  return bases().raw;
}

std::string github_api_url(std::string_view path) { return github_api_base() + std::string(path); }

std::string github_raw_url(std::string_view owner, std::string_view repo, std::string_view ref,
                           std::string_view path) {
  std::string url = github_raw_base();
  for (std::string_view part : {owner, repo, ref, path}) {
    url += '/';
    url += part;
  }
  return url;
}

HttpHeaders github_headers(const std::optional<std::string>& token) {
  HttpHeaders headers{{"User-Agent", std::string(kUserAgent)}};
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

std::string github_encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

boost::asio::awaitable<std::optional<std::string>> fetch_github_file(const HttpClient& client, std::string owner,
                                                                     std::string repo, std::string path,
                                                                     std::optional<std::string> token) {
  HttpRequest request;
  request.url = github_api_url("/repos/" + owner + "/" + repo + "/contents/" + github_encode_path(path));
  request.headers = {{"Accept", "application/vnd.github.raw"}};
  for (auto& header : github_headers(token)) request.headers.push_back(std::move(header));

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

  auto send = [request = std::move(request)] {
    HttpClient client;
    return client.send(request);
  };
  auto response = co_await run_blocking(std::move(send));
  if (!response || !success(*response) || response->body_error) co_return std::nullopt;

  auto body = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) co_return std::nullopt;
  auto login = body.find("login");
  if (login == body.end() || !login->is_string()) co_return std::nullopt;
  co_return login->get<std::string>();
}

void set_github_bases_for_testing(std::string api_base, std::string raw_base) {
  std::lock_guard lock(bases().mutex);
  bases().api = api_base.empty() ? std::string(kApiBase) : std::move(api_base);
  bases().raw = raw_base.empty() ? std::string(kRawBase) : std::move(raw_base);
}

}  // namespace brindlex
