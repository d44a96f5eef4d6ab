#pragma once
// AWS Signature Version 4 for requests sent in headers (HMAC-SHA256).
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace brindlex::aws {

// The RFC 3986 escaping AWS signs with: letters, digits and "-._~" stay, every other byte is %XX
// (upper-case hex). Also the escaping of query names and values on the wire.
std::string uri_escape(std::string_view text);

std::string sha256_hex(std::string_view data);

struct SigningInput {
  std::string method;          // "GET", "POST"
  std::string path;            // as sent on the wire (already escaped), "/" at least
  // Query parameters, decoded; sent and signed escaped with uri_escape.
  std::vector<std::pair<std::string, std::string>> query;
  HttpHeaders headers;         // every header to sign, "host" included
  std::string payload_hash;    // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string region;
  std::string service;
  std::string access_key;
  std::string secret_key;
  std::chrono::system_clock::time_point time;
  // S3 signs the path as sent; every other service escapes it a second time after
  // removing empty, "." and ".." segments.
  bool escape_path = true;
};

struct Signature {
  std::string amz_date;       // x-amz-date value, "20260102T030405Z"
  std::string authorization;  // Authorization header value
  std::string canonical_request;
};

Signature sign_v4(const SigningInput& in);

// The query string as sent: "name=value" pairs escaped with uri_escape, in canonical order.
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace brindlex::aws
