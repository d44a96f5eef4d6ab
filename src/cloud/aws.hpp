#pragma once
// The small AWS layer every cloud operation goes through: the client recipe (static credentials,
// region rule, regional endpoint), one signed request with the SDK's standard retries, the
// three error answers (EC2 Query, STS Query, S3 REST-XML) and the one text of a failed request.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "http/client.hpp"

namespace brindlex::aws {

// Installs the TLS layer's process-wide crypto defaults once; later calls return at once.
void ensure_crypto();

// The region trimmed of Unicode white space, "us-east-1" when nothing is left.
std::string region_or_default(std::string_view region);

// A random version-4 UUID, lower-case with hyphens.
std::string uuid_v4();
// Its first 8 hex digits (all random bits).
std::string short_id();

// The credentials every client is built with: trimmed keys, no session token, no expiry.
struct StaticCredentials {
  std::string access_key;
  std::string secret_key;
  std::string provider_name = "brindlex";
};
StaticCredentials static_credentials(std::string_view access_key, std::string_view secret_key);

// A failed request: its kind and its chain of causes (outermost first).
struct SdkError {
  enum class Kind { Construction, Timeout, Dispatch, Response, Service };
  Kind kind = Kind::Dispatch;
  std::vector<std::string> causes;
  // For service errors: what the answer said.
  unsigned status = 0;
  std::string code;
  std::string message;
};

// One line: the kind's text, then ": " + each cause's text not already contained in the line.
std::string fmt_err(SdkError error);

// Two texts as two sentences: `first` ends with a full stop (added when it has none), then `next`.
std::string join_sentences(std::string first, std::string_view next);

template <class T>
using SdkResult = std::expected<T, SdkError>;

enum class Service { Ec2, Sts, S3 };

// A client: which service, the region, the credentials, and the connections its requests
// share (an operation's pages and polls reuse them; nothing outlives the operation).
struct Client {
  Service service = Service::Ec2;
  std::string region;
  StaticCredentials credentials;
  std::shared_ptr<HttpClient> http;
};
// The one recipe: region_or_default of the region, static_credentials of the keys.
Client make_client(Service service, std::string_view access_key, std::string_view secret_key,
                   std::string_view region);
Client ec2_client(std::string_view access_key, std::string_view secret_key, std::string_view region);

// How a request may be repeated after a failure whose outcome is unknown (sent, no answer).
enum class Idempotency {
  Idempotent,       // repeat on every transient failure (the SDK's standard mode)
  NotAfterSending,  // repeat only when the request surely never arrived, or was throttled
};

struct Request {
  std::string method = "GET";
  std::string bucket;  // S3 only: the bucket the request is for; empty for the service itself
  std::string path = "/";  // within the bucket (or the service), escaped as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::string body;
  std::string content_type;
  Idempotency idempotency = Idempotency::Idempotent;
};

// Sends the request (signed afresh on every attempt, at most 3 attempts with jittered
// exponential back-off) and answers the parsed XML of a 2xx answer.
boost::asio::awaitable<SdkResult<std::shared_ptr<pugi::xml_document>>> send(const Client& client,
                                                                            Request request);

// The address a request goes to, query left out: the regional endpoint over https (S3 buckets
// as the host's first label when they can be, else in the path), or the test endpoint.
Result<std::string> request_url(const Client& client, const Request& request);

// An EC2 or STS Query request: POST of Action, Version and the parameters, form-encoded.
Request query_request(std::string_view action, std::string_view version,
                      const std::vector<std::pair<std::string, std::string>>& params,
                      Idempotency idempotency = Idempotency::Idempotent);
std::string query_body(std::string_view action, std::string_view version,
                       const std::vector<std::pair<std::string, std::string>>& params);

// Child text by path of element names ("a/b/c"), empty when absent; namespaces are ignored.
std::string xml_text(const pugi::xml_node& node, std::string_view path);
// Whether that child element exists.
bool xml_has(const pugi::xml_node& node, std::string_view path);

}  // namespace brindlex::aws
