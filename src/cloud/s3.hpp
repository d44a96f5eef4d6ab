#pragma once
// S3 listings: the objects under a prefix of a bucket, and the account's buckets.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace brindlex::aws {

struct S3Listing {
  std::vector<std::string> prefixes;                         // "folders", sorted
  std::vector<std::pair<std::string, std::int64_t>> objects;  // key and size, sorted
  bool operator==(const S3Listing&) const = default;
};

// ListObjectsV2 with delimiter "/" over every page (continuation tokens); objects whose key
// equals the prefix are left out. The error is the fmt_err text of the first failed page.
boost::asio::awaitable<Result<S3Listing>> list_objects(std::string access_key, std::string secret_key,
                                                       std::string region, std::string bucket, std::string prefix);

// ListBuckets, one page; the names sorted by their bytes.
boost::asio::awaitable<Result<std::vector<std::string>>> list_buckets(std::string access_key, std::string secret_key,
                                                                      std::string region);

}  // namespace brindlex::aws
