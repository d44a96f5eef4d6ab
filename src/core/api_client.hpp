#pragma once
// Read side of the pipeline registry's HTTP API: list, search, fetch one pipeline.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "core/models.hpp"

namespace brindlex {

struct ApiError {
  enum class Kind {
    Http,    // no response, the request could not be built, or a 2xx body could not be decoded
    Server,  // any status outside 200..299
  };
  Kind kind = Kind::Http;
  std::string message;       // Http: the HTTP client's short description of the failure
  std::uint16_t status = 0;  // Server
  std::string body;          // Server: the response body as text

  static ApiError http(std::string message);
  static ApiError server(std::uint16_t status, std::string body);

  // "HTTP error: {}" or "Server error: {} - {}"; the whole text shown to the user.
  std::string to_string() const;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

class RegistryClient {
 public:
  static constexpr std::chrono::milliseconds connect_timeout{10'000};
  static constexpr std::chrono::milliseconds request_timeout{60'000};

  // Keeps the address with every trailing "/" removed; touches no network.
  explicit RegistryClient(std::string base_url);

  const std::string& base_url() const { return base_url_; }

  // GET {base_url}/api/pipelines
  boost::asio::awaitable<ApiResult<std::vector<PipelineSummary>>> list() const;
  // GET {base_url}/api/pipelines?q={form-encoded query}
  boost::asio::awaitable<ApiResult<std::vector<PipelineSummary>>> search(std::string query) const;
  // GET {base_url}/api/pipelines/{id}
  boost::asio::awaitable<ApiResult<Pipeline>> get_pipeline(std::int32_t pipeline_id) const;

  // The same operations, blocking the calling thread (the awaitables run these on the blocking
  // pool).
  ApiResult<std::vector<PipelineSummary>> list_blocking() const;
  ApiResult<std::vector<PipelineSummary>> search_blocking(const std::string& query) const;
  ApiResult<Pipeline> get_pipeline_blocking(std::int32_t pipeline_id) const;

 private:
  std::string base_url_;
  // Shared so that copies of the client (and requests still running) use one connection pool.
  std::shared_ptr<HttpClient> client_;
};

}  // namespace brindlex
