/*
 * Sends signed requests to EC2, STS and S3 and reads their XML answers. send resolves the address
 * once, then runs attempt_once up to three times, signing anew each time and waiting a random,
 * growing delay between tries. Each attempt reports whether a repeat is harmless and whether the
 * failure looks transient; the request's idempotency decides which of the two counts. Failures
 * become an SdkError whose causes fmt_err joins into one line. The testing functions change
 * process-wide settings that resolve and backoff read, so they affect all clients.
 */
#include "cloud/aws.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <mutex>
#include <random>

#include "cloud/sigv4.hpp"
#include "cloud/testing.hpp"
#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "base/random.hpp"

namespace brindlex::aws {

namespace {

// Guards g_endpoint alone; the two numbers below are atomics and need no lock.
std::mutex g_seam_mutex;
std::optional<std::string> g_endpoint;
std::atomic<long long> g_retry_base_ms{1000};
std::atomic<double> g_poll_scale{1.0};

// Counts the first try too, so at most two waits occur.
constexpr int kMaxAttempts = 3;
// With the default base of 1000 ms the two waits stay below 1000 and 2000 ms, so this cap matters
// only for a larger base.
constexpr std::chrono::milliseconds kMaxBackoff{20'000};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Also keeps dots, slashes and colons out of a region or bucket that is about to become part of a
// host name.
bool is_host_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A bucket that can lead the host name over https: one DNS label of lower-case letters,
// digits and hyphens (names with dots would not match the certificate).
bool virtual_hostable(std::string_view b) {
  // A name such as "My-Data" is a host label but has capitals, so resolve puts it in the path
  // instead.
  if (b.size() < 3 || !is_host_label(b)) return false;
  return std::none_of(b.begin(), b.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string_view service_name(Service s) {
  switch (s) {
    case Service::Ec2: return "ec2";
    case Service::Sts: return "sts";
    case Service::S3: return "s3";
  }
  return "";
}

// Rust-style Debug quoting, the form the error record is written in.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

// For requests that could not be formed: a missing bucket, an invalid region or a "builder error"
// from the HTTP client. None of these is retried.
SdkError construction(std::string cause) {
  SdkError e;
  e.kind = SdkError::Kind::Construction;
  e.causes.push_back(std::move(cause));
  return e;
}

SdkError response_error(std::string cause) {
  SdkError e;
  e.kind = SdkError::Kind::Response;
  e.causes.push_back(std::move(cause));
  return e;
}

// The address of one request. `host` and `path` are what gets signed, and `url` is built from the
// same values, so the signature matches what is sent.
struct Target {
  std::string url;   // without query
  std::string host;  // Host header value
  std::string path;  // escaped path as sent
  bool https = true;
};

Result<Target> resolve(const Client& c, const Request& r) {
  std::optional<std::string> seam = testing::endpoint();
  std::string path = r.path.empty() ? "/" : r.path;
  // With a test endpoint the bucket goes into the path even if it could lead the host name,
  // because the endpoint's host is fixed.
  if (c.service == Service::S3 && !r.bucket.empty() && (seam || !virtual_hostable(r.bucket)))
    path = "/" + uri_escape(r.bucket) + path;
  if (seam) {
    auto u = boost::urls::parse_absolute_uri(*seam);
    std::string host = u ? std::string(u->encoded_host_and_port()) : "";
    return Target{std::string(*seam) + path, host, path, false};
  }
  // Checked only for real addresses; a test endpoint returns above without its region being looked
  // at.
  if (!is_host_label(c.region))
    return fail(fmt::format("invalid region {}: a region must be a host label (letters, digits and hyphens)",
                            debug_quote(c.region)));
  const std::string suffix = c.region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  std::string host = fmt::format("{}.{}.{}", service_name(c.service), c.region, suffix);
  // For the bucket "logs" in eu-west-1 the host becomes "logs.s3.eu-west-1.amazonaws.com" and the
  // path stays as given. The condition is the opposite of the one above, so the bucket appears in
  // exactly one place.
  if (c.service == Service::S3 && !r.bucket.empty() && virtual_hostable(r.bucket)) host = r.bucket + "." + host;
  return Target{"https://" + host + path, host, path, true};
}

// Was the request surely never received? (resolution or connection failed)
bool never_sent(std::string_view detail) {
  return contains(detail, "resolve") || contains(detail, "connect to") || contains(detail, "Couldn't connect") ||
         contains(detail, "Connection timed out") || contains(detail, "Connection refused");
}

// Compares the whole code, case included. A match makes a repeat permissible even for requests
// that are not idempotent, so a code belongs here only if the service refused the request without
// acting on it.
bool is_throttling(std::string_view code) {
  static const char* const codes[] = {"Throttling", "ThrottlingException", "ThrottledException",
                                      "RequestThrottledException", "TooManyRequestsException",
                                      "ProvisionedThroughputExceededException", "TransactionInProgressException",
                                      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException",
                                      "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
                                      "EC2ThrottledException"};
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

// Both flags start false, so a result that sets neither is final. Wherever retry_safe is set,
// retry_transient is set as well.
struct Attempt {
  SdkResult<std::shared_ptr<pugi::xml_document>> result;
  bool retry_safe = false;       // retrying cannot repeat an effect (never sent, throttled)
  bool retry_transient = false;  // a transient failure the standard mode retries
};

SdkError service_error(const Client& c, const HttpResponse& resp) {
  SdkError e;
  e.kind = SdkError::Kind::Service;
  e.status = resp.status;
  pugi::xml_document doc;
  std::string request_id, extended_id;
  // A body that is not XML leaves code and message empty; the error then still carries the status
  // and any request id from the headers.
  if (doc.load_buffer(resp.body.data(), resp.body.size())) {
    pugi::xml_node root = doc.document_element();
    std::string_view name = root.name();
    if (name == "Response") {  // EC2
      e.code = xml_text(root, "Errors/Error/Code");
      e.message = xml_text(root, "Errors/Error/Message");
      request_id = xml_text(root, "RequestID");
    } else if (name == "ErrorResponse") {  // STS and other Query services
      e.code = xml_text(root, "Error/Code");
      e.message = xml_text(root, "Error/Message");
      request_id = xml_text(root, "RequestId");
    } else if (name == "Error") {  // S3
      e.code = xml_text(root, "Code");
      e.message = xml_text(root, "Message");
      request_id = xml_text(root, "RequestId");
      extended_id = xml_text(root, "HostId");
    }
  }
  // For S3 the headers override the ids in the body, which also covers answers without a body. For
  // the other services the header only fills a gap.
  if (c.service == Service::S3) {
    if (auto h = resp.header("x-amz-request-id")) request_id = *h;
    if (auto h = resp.header("x-amz-id-2")) extended_id = *h;
  } else if (request_id.empty()) {
    if (auto h = resp.header("x-amzn-RequestId")) request_id = *h;
  }
  // Two causes, short then detailed: "unhandled error (AccessDenied)", followed by "Error { code:
  // "AccessDenied", ... }" with the fields that are not empty.
  e.causes.push_back(e.code.empty() ? "unhandled error" : fmt::format("unhandled error ({})", e.code));
  std::vector<std::string> fields;
  if (!e.code.empty()) fields.push_back("code: " + debug_quote(e.code));
  if (!e.message.empty()) fields.push_back("message: " + debug_quote(e.message));
  if (!request_id.empty()) fields.push_back("aws_request_id: " + debug_quote(request_id));
  if (c.service == Service::S3 && !extended_id.empty())
    fields.push_back("s3_extended_request_id: " + debug_quote(extended_id));
  e.causes.push_back(fields.empty() ? "Error" : fmt::format("Error {{ {} }}", fmt::join(fields, ", ")));
  return e;
}

// Makes one try and never waits or repeats; it blocks until the answer is there, so send runs it
// through run_blocking.
Attempt attempt_once(const HttpClient& http, const Client& c, const Request& r, const Target& t) {
  const bool s3 = c.service == Service::S3;
  const std::string payload_hash = sha256_hex(r.body);
  SigningInput in;
  in.method = r.method;
  in.path = t.path;
  in.query = r.query;
  // Each header listed for signing must also be set on the request below with the same value, or
  // the service computes another signature and refuses.
  in.headers.emplace_back("host", t.host);
  if (!r.content_type.empty()) in.headers.emplace_back("content-type", r.content_type);
  if (s3) in.headers.emplace_back("x-amz-content-sha256", payload_hash);
  in.payload_hash = payload_hash;
  in.region = c.region;
  in.service = std::string(service_name(c.service));
  in.access_key = c.credentials.access_key;
  in.secret_key = c.credentials.secret_key;
  // Taken anew on each attempt, so a retry after a wait does not carry an old signing time.
  in.time = std::chrono::system_clock::now();
  // Signature Version 4 encodes the path a second time for signing, except for S3, where it is
  // signed as sent.
  in.escape_path = !s3;
  Signature sig = sign_v4(in);

  HttpRequest req;
  req.method = r.method;
  // The URL uses the canonical form of the query, so that the sent parameters agree with the
  // signed ones.
  std::string query = canonical_query(r.query);
  req.url = t.url + (query.empty() ? "" : "?" + query);
  req.headers.emplace_back("Host", t.host);
  if (!r.content_type.empty()) req.headers.emplace_back("Content-Type", r.content_type);
  if (s3) req.headers.emplace_back("x-amz-content-sha256", payload_hash);
  req.headers.emplace_back("X-Amz-Date", sig.amz_date);
  req.headers.emplace_back("Authorization", sig.authorization);
  req.headers.emplace_back("User-Agent", "brindlex/" BRINDLEX_VERSION);
  req.body = r.body;
  // The signature covers the host, so it would not hold at a redirect's target. A redirect answer
  // therefore ends up as a service error below.
  req.follow_redirects = false;
  req.connect_timeout = std::chrono::milliseconds(3100);

  Attempt a;
  auto resp = http.send(req);
  if (!resp) {
    const std::string& detail = resp.error();
    SdkError e;
    if (contains(detail, "builder error")) {
      a.result = std::unexpected(construction(detail));
      return a;
    }
    e.kind = SdkError::Kind::Dispatch;
    // Only the wording changes for a time-out; the kind stays Dispatch.
    bool timed_out = contains(detail, "timed out") || contains(detail, "Timeout");
    e.causes.push_back(timed_out ? "timeout" : "io error");
    e.causes.push_back(detail);
    // Judge by curl's words only, not by the address quoted before them.
    auto words = detail.find("): ");
    a.retry_safe = never_sent(words == std::string::npos ? detail : detail.substr(words + 3));
    a.retry_transient = true;
    a.result = std::unexpected(std::move(e));
    return a;
  }
  // The service had begun to answer, so it may have acted on the request: transient, but not safe
  // to repeat.
  if (resp->body_error) {
    a.retry_transient = true;
    a.result = std::unexpected(response_error("the answer broke off: " + *resp->body_error));
    return a;
  }
  if (resp->status < 200 || resp->status > 299) {
    SdkError e = service_error(c, *resp);
    a.retry_safe = is_throttling(e.code);
    // Throttling is included so that idempotent requests, which look at this flag alone, are
    // retried for it too.
    a.retry_transient = a.retry_safe || e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504 ||
                        e.code == "RequestTimeout" || e.code == "RequestTimeoutException";
    a.result = std::unexpected(std::move(e));
    return a;
  }
  auto doc = std::make_shared<pugi::xml_document>();
  // Success without a body gives an empty document, not a null pointer, so callers can search it
  // and simply find nothing.
  if (resp->body.empty()) {
    a.result = doc;
    return a;
  }
  pugi::xml_parse_result parsed = doc->load_buffer(resp->body.data(), resp->body.size());
  // Neither flag is set: the request succeeded by its status, so an unreadable answer is reported
  // at once.
  if (!parsed) {
    a.result = std::unexpected(response_error(fmt::format("failed to parse the answer as XML: {} at offset {}",
                                                          parsed.description(), parsed.offset)));
    return a;
  }
  a.result = doc;
  return a;
}

// `attempt` counts from 1. The wait is a random part of base * 2^(attempt - 1): with a base of
// 1000 and a draw of 0.5, attempt 1 waits 500 ms and attempt 2 waits 1000 ms. The generator
// belongs to the thread, so no lock is needed.
std::chrono::milliseconds backoff(int attempt) {
  // Jitter only: a generator seeded once per thread from the system's.
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    random_bytes({reinterpret_cast<unsigned char*>(&seed), sizeof seed});
    return std::mt19937_64(seed);
  }();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double ms = unit(rng) * static_cast<double>(g_retry_base_ms.load()) * std::pow(2.0, attempt - 1);
  return std::min(std::chrono::milliseconds(static_cast<long long>(ms)), kMaxBackoff);
}

}  // namespace

namespace testing {
// Accepts plain http to the local machine only. Any other value counts as none, which also removes
// an endpoint set earlier. Trailing slashes go because resolve appends a path that begins with
// one.
void set_endpoint(std::optional<std::string> base_url) {
  if (base_url) {
    auto u = boost::urls::parse_absolute_uri(*base_url);
    std::string host = u ? std::string(u->host()) : "";
    if (!u || u->scheme() != "http" || !(host == "127.0.0.1" || host == "localhost" || host == "[::1]"))
      base_url.reset();
    while (base_url && base_url->ends_with("/")) base_url->pop_back();
  }
  std::lock_guard lock(g_seam_mutex);
  g_endpoint = std::move(base_url);
}
// Returns a copy made under the lock, so a caller's value stays intact when another thread sets a
// new one.
std::optional<std::string> endpoint() {
  std::lock_guard lock(g_seam_mutex);
  return g_endpoint;
}
void set_retry_base(std::chrono::milliseconds base) { g_retry_base_ms = base.count(); }
void set_poll_scale(double scale) { g_poll_scale = scale; }
double poll_scale() { return g_poll_scale.load(); }
}  // namespace testing

void ensure_crypto() {
  static std::once_flag crypto_init;
  // Callers that arrive while the first one is still initialising wait for it to finish.
  std::call_once(crypto_init, [] {
    // A second initialisation by another user of OpenSSL is harmless; a refusal is ignored.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

std::string region_or_default(std::string_view region) {
  std::string_view t = trim_unicode_space(region);
  return t.empty() ? "us-east-1" : std::string(t);
}

std::string uuid_v4() {
  unsigned char b[16] = {};
  random_bytes(b);
  // Six of the 128 bits are fixed here and below, which leaves 122 random ones.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (unsigned char x : b) hex += fmt::format("{:02x}", x);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The first group lies before the version and variant bits, so all 32 of its bits are random. That
// is enough to tell names apart, but no guarantee of uniqueness.
std::string short_id() { return uuid_v4().substr(0, 8); }

// A blank or line feed copied along with a key would change the signature, so both ends are
// trimmed.
StaticCredentials static_credentials(std::string_view access_key, std::string_view secret_key) {
  return StaticCredentials{std::string(trim_unicode_space(access_key)), std::string(trim_unicode_space(secret_key))};
}

std::string fmt_err(SdkError error) {
  std::string out;
  switch (error.kind) {
    case SdkError::Kind::Construction: out = "failed to construct request"; break;
    case SdkError::Kind::Timeout: out = "request has timed out"; break;
    case SdkError::Kind::Dispatch: out = "dispatch failure"; break;
    case SdkError::Kind::Response: out = "response error"; break;
    case SdkError::Kind::Service: out = "service error"; break;
  }
  // A cause already contained in the text so far is left out, which avoids repeating the same
  // words; the comparison is case-sensitive.
  for (const auto& cause : error.causes)
    if (!contains(out, cause)) out += ": " + cause;
  return out;
}

// "Access denied" and "Check the key." give "Access denied. Check the key."; an empty first part
// gives the second alone, without a leading blank.
std::string join_sentences(std::string first, std::string_view next) {
  if (!first.empty() && !first.ends_with('.') && !first.ends_with('!') && !first.ends_with('?')) first += '.';
  if (!first.empty()) first += ' ';
  first += next;
  return first;
}

// Copies of the returned client share one HttpClient through the shared pointer.
Client make_client(Service service, std::string_view access_key, std::string_view secret_key,
                   std::string_view region) {
  return Client{service, region_or_default(region), static_credentials(access_key, secret_key),
                std::make_shared<HttpClient>()};
}

Client ec2_client(std::string_view access_key, std::string_view secret_key, std::string_view region) {
  return make_client(Service::Ec2, access_key, secret_key, region);
}

// `client` is a reference, so it must live until the coroutine has started and made its copy;
// `request` is taken by value and lives in the coroutine itself.
boost::asio::awaitable<SdkResult<std::shared_ptr<pugi::xml_document>>> send(const Client& client, Request request) {
  // S3 without a bucket is accepted only for "/", the address that lists buckets.
  if (client.service == Service::S3 && request.bucket.empty() && request.path != "/")
    co_return std::unexpected(construction("a required field was not set: bucket"));
  auto target = resolve(client, request);
  if (!target) co_return std::unexpected(construction(target.error()));
  // A copy, so that replacing `http` in the loop leaves the caller's client alone.
  Client c = client;
  if (!c.http) c.http = std::make_shared<HttpClient>();
  for (int attempt = 1;; ++attempt) {
    // libcurl silently sends a request again when a reused connection turns out closed; a
    // request that must not be repeated goes over a connection of its own.
    if (request.idempotency == Idempotency::NotAfterSending) c.http = std::make_shared<HttpClient>();
    // `c` and `request` may be captured by reference because this coroutine stays suspended, with
    // both alive, until the attempt is done.
    Attempt a = co_await run_blocking([&c, &request, t = *target] { return attempt_once(*c.http, c, request, t); });
    if (a.result) co_return std::move(a.result);
    // An idempotent request is repeated after any transient failure, such as status 503. The
    // others are repeated only if the first try surely had no effect, so a 503 without a
    // throttling code is final for them.
    bool retry = request.idempotency == Idempotency::Idempotent ? a.retry_transient : a.retry_safe;
    // When the tries run out, the caller gets the error of the last one.
    if (!retry || attempt >= kMaxAttempts) co_return std::move(a.result);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(backoff(attempt));
    // If the wait is cancelled, Asio throws here and the exception leaves send.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Uses the same resolve as send, so the address and any region error agree with what sending would
// give. The query is not part of it.
Result<std::string> request_url(const Client& client, const Request& request) {
  auto t = resolve(client, request);
  if (!t) return fail(t.error());
  return t->url;
}

std::string query_body(std::string_view action, std::string_view version,
                       const std::vector<std::pair<std::string, std::string>>& params) {
  std::string body = "Action=" + uri_escape(action) + "&Version=" + uri_escape(version);
  // Parameters keep the caller's order and repeated names are kept; both names and values are
  // escaped, so "&" or "=" in a value cannot start a new parameter.
  for (const auto& [k, v] : params) body += "&" + uri_escape(k) + "=" + uri_escape(v);
  return body;
}

// The caller must choose the idempotency by what the action does, since send relies on it when it
// decides about repeats.
Request query_request(std::string_view action, std::string_view version,
                      const std::vector<std::pair<std::string, std::string>>& params, Idempotency idempotency) {
  Request r;
  r.method = "POST";
  r.body = query_body(action, version, params);
  r.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  r.idempotency = idempotency;
  return r;
}

namespace {
// Ignores a namespace prefix, so "s3:Code" matches "Code". The first matching element wins; if
// there is none, the null node returned is false in a condition.
pugi::xml_node child_local(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = c.name();
    if (auto colon = n.find(':'); colon != std::string_view::npos) n = n.substr(colon + 1);
    if (n == name) return c;
  }
  return {};
}
// The path starts at the children of `node`, not at `node` itself, and an empty path gives `node`
// back. Only the first match at each step is followed: if the first "Error" lacks a "Code", a
// second "Error" is not tried.
pugi::xml_node walk(const pugi::xml_node& node, std::string_view path) {
  pugi::xml_node cur = node;
  while (cur && !path.empty()) {
    auto slash = path.find('/');
    cur = child_local(cur, path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return cur;
}
}  // namespace

// A missing element and an empty one both give ""; xml_has tells them apart.
std::string xml_text(const pugi::xml_node& node, std::string_view path) {
  pugi::xml_node n = walk(node, path);
  return n ? std::string(n.text().get()) : std::string();
}

bool xml_has(const pugi::xml_node& node, std::string_view path) { return static_cast<bool>(walk(node, path)); }

}  // namespace brindlex::aws
