/*
 * Performs blocking HTTP requests with libcurl and offers helpers to read answers and encode
 * values. A request is checked, given a handle from the pool, configured and run; while it runs,
 * two callbacks fill a Transfer on the caller's stack. The handle then goes back to the pool, and
 * the curl result together with the Transfer's flags decides between a full answer, an answer with
 * a broken body and an error. Only the list of idle handles is shared between threads, under a
 * mutex.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <mutex>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace brindlex {

namespace {

// Limits the idle handles kept, not the requests running at once: a ninth handle coming back to a
// full pool is destroyed.
constexpr std::size_t kMaxIdleHandles = 8;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's global set-up must come before other use of it; call_once runs it a single time even
// when clients are constructed on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one request, reached by both callbacks through their user pointer. It must outlive
// curl_easy_perform.
struct Transfer {
  HttpResponse response;
  bool headers_done = false;
  std::size_t max_body = 0;
  bool too_large = false;
};

// Collects the body piece by piece and checks the limit before appending. With max_body 10 and 8
// bytes held, a piece of 2 is taken but a piece of 3 aborts the transfer, and too_large tells
// send() why.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->max_body != 0 && t->response.body.size() + size * n > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, size * n);
  return size * n;
}

// libcurl hands over one header line per call, the status line and the closing blank line
// included. Any return value other than the full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): only the last one counts.
    t->response.headers.clear();
    t->headers_done = false;
  } else if (trim_ows(line).empty()) {
    t->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                     std::string(trim_ows(line.substr(colon + 1))));
  }
  return size * n;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return true;
  return false;
}

}  // namespace

// A handle belongs either to the idle list or to the send() that took it, so no two threads ever
// use the same one.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Reached with the mutex released, so creating a handle does not hold up other threads. The
    // result may be null, which send() checks.
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    // Reset keeps the handle's connection cache, so the next request may reuse a connection.
    curl_easy_reset(h);
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

// The special members are defined here because unique_ptr needs the complete Pool type to destroy
// it.
HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) { global_init(); }
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto parsed = boost::urls::parse_absolute_uri(request.url);
  if (!parsed || !(iequals_ascii(parsed->scheme(), "http") || iequals_ascii(parsed->scheme(), "https")) ||
      !parsed->has_authority() || parsed->host().empty())
    return fail(fmt::format("builder error: \"{}\" is not an absolute http or https URL", request.url));

  CURL* h = pool_->take();
  if (!h) return fail(fmt::format("error sending request for url ({}): cannot create a transfer", request.url));

  Transfer transfer;
  transfer.max_body = request.max_body;
  // Starts empty so that send() can tell afterwards whether libcurl wrote a detailed message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    // libcurl copies the string, so the temporary line may go, but the list itself must live until
    // the transfer has ended.
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form Content-Type the caller did not ask for.
  if (!has_header(request.headers, "Expect")) headers = curl_slist_append(headers, "Expect:");
  bool sends_body = request.method == "POST" || !request.body.empty();
  // A name with nothing after the colon makes libcurl drop the header it would add by itself.
  if (sends_body && !has_header(request.headers, "Content-Type"))
    headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  // HEAD needs NOBODY, or libcurl would wait for a body that never comes. A GET with a body takes
  // the last branch, where CUSTOMREQUEST sets the method word and POSTFIELDS makes the body go
  // out.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST")
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (sends_body) {
      // The explicit size lets the body contain zero bytes and gives an empty POST a length of 0.
      // POSTFIELDS keeps only the pointer, so request.body must stay unchanged until perform
      // returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // The buffer's message is usually more specific than the general text for the code, which is the
  // fallback.
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // The status has been read by now, since the reset would clear it. The reset also drops the
  // handle's pointers to this call's local variables.
  pool_->give_back(h);

  // Tested before rc, because the abort by on_body would otherwise be reported as a plain write
  // error.
  if (transfer.too_large)
    return fail(fmt::format("the answer of {} is larger than the limit of {} bytes", request.url, request.max_body));
  if (rc == CURLE_OK) {
    transfer.response.status = static_cast<std::uint16_t>(status);
    return std::move(transfer.response);
  }
  // The answer's head arrived but its body broke off: the caller decides what that means.
  // A time-out, a refused redirect or a redirect loop counts as no answer.
  bool body_broke = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING ||
                    rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM;
  // If 40 of 100 announced bytes arrive, the caller gets the status, those 40 bytes and
  // body_error. headers_done is required because a status can be known before the headers are
  // complete.
  if (body_broke && status > 0 && transfer.headers_done) {
    transfer.response.status = static_cast<std::uint16_t>(status);
    transfer.response.body_error = detail;
    return std::move(transfer.response);
  }
  return fail(fmt::format("error sending request for url ({}): {}", request.url, detail));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

// Walks the parameters after the first semicolon and stops at the first charset, without its
// quotes: text/html; charset="ISO-8859-1" yields ISO-8859-1.
std::string HttpResponse::text() const {
  std::string charset;
  if (auto ct = header("Content-Type")) {
    std::string_view rest = *ct;
    while (true) {
      auto semi = rest.find(';');
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
      std::string_view param = trim_ows(rest.substr(0, rest.find(';')));
      auto eq = param.find('=');
      if (eq != std::string_view::npos && iequals_ascii(trim_ows(param.substr(0, eq)), "charset")) {
        std::string_view value = trim_ows(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        charset = std::string(value);
        break;
      }
    }
  }
  return decode_text(body, charset);
}

// Works byte by byte, so UTF-8 characters become several escapes: "a b~é" gives "a+b%7E%C3%A9".
std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside the hex table.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Differs from form_urlencode in three characters: a space becomes "%20", "*" is escaped and "~"
// stays. "a b*~" gives "a%20b%2A~".
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace brindlex
