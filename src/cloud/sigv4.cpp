/*
 * Computes the Authorization header for a request without sending anything. The request is first
 * reduced to one canonical text, whose hash is placed with the time and scope into the string to
 * sign; a key derived from the secret then signs that string. The receiver rebuilds the same text
 * from what arrives, so path, query and headers must match the sent ones exactly. The time is an
 * input, so equal inputs give equal signatures.
 */
#include "cloud/sigv4.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "http/client.hpp"

namespace brindlex::aws {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// High half first, so 0x2F gives "2f". Lower case is required for hashes and signatures, unlike
// the upper-case hex of uri_escape.
std::string to_hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

// Returns the 32 raw bytes, which may include zeros, so the length is passed explicitly. sign_v4
// feeds the result back in as the next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Expects a lower-case name. These headers may be added or changed on the way, and a signed header
// that changes would invalidate the signature.
bool unsignable(const std::string& name) {
  static const char* const always[] = {"authorization", "cache-control", "connection", "expect", "from",
                                       "keep-alive", "max-forwards", "pragma", "referer", "te", "trailer",
                                       "transfer-encoding", "upgrade", "user-agent", "x-amzn-trace-id"};
  for (const char* a : always)
    if (name == a) return true;
  return name.starts_with("proxy-") || name.starts_with("sec-");
}

// Line breaks become blanks, runs of blanks and tabs one blank, and one blank at either end goes.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool in_run = false;
  for (char c : v) {
    if (c == '\r' || c == '\n') c = ' ';
    if (c == ' ' || c == '\t') {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  // Runs are already collapsed, so at most one blank is left at each end: "  a \t b\r\n" has
  // become " a b " and ends as "a b". The second test must look for emptiness again, as a lone
  // blank is gone after the first.
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string canonical_path(const std::string& path, bool escape) {
  // The S3 case: object keys may contain empty or dot segments, which normalizing would turn into
  // another key.
  if (!escape) return path;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string seg = path.substr(start, slash - start);
    if (seg == "..") {
      // A ".." with nothing before it is dropped, so the path cannot climb above its root.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(std::move(seg));
    }
    start = slash + 1;
  }
  std::string normal = path.starts_with("/") ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) normal += '/';
    normal += segments[i];
  }
  // Restores the closing slash lost in splitting; without the segment test, "/" would become "//".
  if (!segments.empty() && path.ends_with("/")) normal += '/';
  // The path is already escaped, so percent signs are escaped again: "/a/../b%20c/" is normalized
  // to "/b%20c/" and ends as "/b%2520c/".
  std::string escaped = uri_escape(normal);
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Only separators turn back into slashes. A "%2F" already in the path is "%252F" by now and
    // does not match.
    if (escaped.compare(i, 3, "%2F") == 0) {
      out += '/';
      i += 2;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

}  // namespace

std::string uri_escape(std::string_view text) { return percent_encode(text); }

std::string sha256_hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return to_hex(out, sizeof out);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  // Names sorted; the values of a repeated name sorted as whole "name=value" texts.
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& [k, v] : query) {
    std::string name = uri_escape(k);
    const std::string lname = ascii_lower(k);
    // A signature cannot be part of the text it signs.
    if (lname == "x-amz-signature") continue;
    by_name[name].push_back(name + "=" + uri_escape(v));
  }
  std::string out;
  // The map yields names in byte order of their escaped form: b=2, a=x, b=1 becomes "a=x&b=1&b=2".
  for (auto& [name, pairs] : by_name) {
    std::sort(pairs.begin(), pairs.end());
    for (const auto& p : pairs) {
      if (!out.empty()) out += '&';
      out += p;
    }
  }
  return out;
}

Signature sign_v4(const SigningInput& in) {
  Signature sig;
  // Cut to whole seconds, because the timestamp format has no place for a fraction.
  auto secs = std::chrono::floor<std::chrono::seconds>(in.time);
  sig.amz_date = fmt::format("{:%Y%m%dT%H%M%SZ}", secs);
  const std::string short_date = sig.amz_date.substr(0, 8);

  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : in.headers) {
    std::string name = ascii_lower(k);
    // Any date the caller passed is replaced by amz_date below, so the request must be sent with
    // that value as x-amz-date.
    if (unsignable(name) || name == "x-amz-date" || name == "date") continue;
    headers[name] = canonical_value(v);
  }
  headers["x-amz-date"] = sig.amz_date;

  // Both texts come from one pass over the sorted map, so the list of names, such as
  // "host;x-amz-date", matches the header lines in content and order.
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  // canonical_headers ends with its own line break; the one in the format adds the blank line
  // required before the signed names.
  sig.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, canonical_path(in.path, in.escape_path),
                                      canonical_query(in.query), canonical_headers, signed_headers, in.payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", short_date, in.region, in.service);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", sig.amz_date, scope, sha256_hex(sig.canonical_request));
  // Each result keys the next step, binding the final key to one day, region and service. The
  // order must match scope, from which the receiver derives the same key.
  std::string key = hmac("AWS4" + in.secret_key, short_date);
  key = hmac(key, in.region);
  key = hmac(key, in.service);
  key = hmac(key, "aws4_request");
  const std::string mac = hmac(key, to_sign);
  sig.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", in.access_key, scope,
                  signed_headers, to_hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
  return sig;
}

}  // namespace brindlex::aws
