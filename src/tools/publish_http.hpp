#pragma once
// HTTP pieces that the sharing tools (download, upload, publish, withdrawal) share: one request on
// the blocking pool, JSON bodies, GitHub paths built only from safe segments, and the checks that
// keep the GitHub token on safe roads.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "base/result.hpp"

namespace brindlex {

// Sends one request through `client` on the blocking pool; the error is the client's text (no
// response arrived).
boost::asio::awaitable<Result<HttpResponse>> send_http(const HttpClient& client, HttpRequest request);

// The body read as JSON; the error is the reader's message.
Result<nlohmann::json> json_body(const HttpResponse& response);

// "404 Not Found": the status with its standard reason phrase (the number alone when unknown).
std::string status_with_reason(unsigned status);

// `path` ("a/b c") with every segment percent-encoded (RFC 3986 unreserved characters stay);
// nothing when a segment is empty, "." or "..", so no such segment can reach a GitHub path.
std::optional<std::string> github_safe_path(std::string_view path);

// Whether `name` is a GitHub account or repository name: letters, digits, ".", "_", "-", and
// neither "." nor "..".
bool is_github_name(std::string_view name);

// "major.minor.patch", each one or more ASCII digits.
bool is_plain_version(std::string_view version);

// Whether a GitHub token may be sent to `url`: https, or http to a loopback address.
bool token_may_go_to(std::string_view url);
// The answer that refuses to send the token to the registry at `base`, none when it may go there.
std::optional<std::string> registry_token_refusal(std::string_view base);

// `text` with every trailing "/" removed.
std::string without_trailing_slashes(std::string text);

}  // namespace brindlex
