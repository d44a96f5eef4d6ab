/*
 * Fetches pipelines from a registry over HTTP and turns each outcome into a value or an ApiError.
 * The blocking calls differ only in URL and decoder and share `get`, which tells apart a failed
 * request, an unusable body, a non-2xx status and a value. The awaitable versions do no HTTP of
 * their own: each hands its blocking twin to run_blocking and waits for it.
 */
#include "core/api_client.hpp"

#include <fmt/format.h>

#include "base/blocking.hpp"

namespace brindlex {

ApiError ApiError::http(std::string message) {
  ApiError e;
  e.kind = Kind::Http;
  e.message = std::move(message);
  return e;
}

ApiError ApiError::server(std::uint16_t status, std::string body) {
  ApiError e;
  e.kind = Kind::Server;
  e.status = status;
  e.body = std::move(body);
  return e;
}

std::string ApiError::to_string() const {
  if (kind == Kind::Server) return fmt::format("Server error: {} - {}", status, body);
  return "HTTP error: " + message;
}

// The request paths bring their own leading slash, so a base ending in "host//" is cut to "host";
// otherwise the URLs would hold repeated slashes.
RegistryClient::RegistryClient(std::string base_url)
    : base_url_(std::move(base_url)), client_(std::make_shared<HttpClient>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

namespace {

// One GET; a 2xx body is decoded by `decode`, whose error text is not passed on: every decoding
// failure reads the same.
template <class T, class Decode>
ApiResult<T> get(const HttpClient& client, const std::string& url, Decode decode) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = RegistryClient::connect_timeout;
  request.timeout = RegistryClient::request_timeout;
  auto response = client.send(request);
  if (!response) return std::unexpected(ApiError::http(response.error()));
  if (response->status >= 200 && response->status <= 299) {
    // A 2xx status can come with a body that could not be read to its end. It is checked before
    // decoding, so that the error names the read failure and not a decoding failure.
    if (response->body_error)
      return std::unexpected(
          ApiError::http(fmt::format("error reading response body from url ({}): {}", url, *response->body_error)));
    auto value = decode(response->body);
    if (!value) return std::unexpected(ApiError::http(fmt::format("error decoding response body from url ({})", url)));
    return std::move(*value);
  }
  // An unreadable error body counts as empty.
  std::string text = response->body_error ? std::string() : response->text();
  return std::unexpected(ApiError::server(response->status, std::move(text)));
}

}  // namespace

ApiResult<std::vector<PipelineSummary>> RegistryClient::list_blocking() const {
  return get<std::vector<PipelineSummary>>(*client_, base_url_ + "/api/pipelines", read_pipeline_summaries);
}

ApiResult<std::vector<PipelineSummary>> RegistryClient::search_blocking(const std::string& query) const {
  // Encoding keeps the query one value: "a&b" is sent as "a%26b", while a bare "&" would start
  // another parameter.
  return get<std::vector<PipelineSummary>>(*client_, base_url_ + "/api/pipelines?q=" + form_urlencode(query),
                                           read_pipeline_summaries);
}

ApiResult<Pipeline> RegistryClient::get_pipeline_blocking(std::int32_t pipeline_id) const {
  return get<Pipeline>(*client_, fmt::format("{}/api/pipelines/{}", base_url_, pipeline_id), read_pipeline);
}

// Each work item holds a copy of the client, which shares the connection pool.
boost::asio::awaitable<ApiResult<std::vector<PipelineSummary>>> RegistryClient::list() const {
  // Capturing a copy instead of `this` lets the client be destroyed while the request runs. It
  // must still exist when the awaitable is first awaited, because the body doesn't start before
  // that.
  auto work = [self = *this] { return self.list_blocking(); };
  auto result = co_await run_blocking(std::move(work));
  co_return result;
}

boost::asio::awaitable<ApiResult<std::vector<PipelineSummary>>> RegistryClient::search(std::string query) const {
  auto work = [self = *this, query = std::move(query)] { return self.search_blocking(query); };
  auto result = co_await run_blocking(std::move(work));
  co_return result;
}

boost::asio::awaitable<ApiResult<Pipeline>> RegistryClient::get_pipeline(std::int32_t pipeline_id) const {
  auto work = [self = *this, pipeline_id] { return self.get_pipeline_blocking(pipeline_id); };
  auto result = co_await run_blocking(std::move(work));
  co_return result;
}

}  // namespace brindlex
