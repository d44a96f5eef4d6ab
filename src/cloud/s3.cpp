/*
 * Builds S3 requests, sends them through the shared signed client and turns the XML answers into
 * sorted lists. Object listing repeats its request with the continuation token of the previous
 * page and returns nothing partial: one failed page fails the whole call. Both listings call
 * ensure_crypto before making their client.
 */
#include "cloud/s3.hpp"

#include <algorithm>

#include "cloud/aws.hpp"

namespace brindlex::aws {

namespace {

// ListObjectsV2 models one error by name: the missing bucket.
SdkError modeled_list_error(SdkError e) {
  // The first cause is replaced, not extended, so fmt_err shows the error's name and message in
  // its place. The emptiness test guards front(), which is undefined on an empty vector.
  if (e.kind == SdkError::Kind::Service && e.code == "NoSuchBucket" && !e.causes.empty())
    e.causes.front() = e.message.empty() ? "NoSuchBucket" : "NoSuchBucket: " + e.message;
  return e;
}

}  // namespace

boost::asio::awaitable<Result<S3Listing>> list_objects(std::string access_key, std::string secret_key,
                                                       std::string region, std::string bucket, std::string prefix) {
  ensure_crypto();
  const Client client = make_client(Service::S3, access_key, secret_key, region);
  S3Listing out;
  std::string token;
  // The client is made once outside the loop so the pages share its connections; the request is
  // rebuilt each time because send consumes it.
  while (true) {
    Request r;
    r.bucket = bucket;
    r.query = {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", prefix}};
    if (!token.empty()) r.query.emplace_back("continuation-token", token);
    auto answer = co_await send(client, std::move(r));
    if (!answer) co_return fail(fmt_err(modeled_list_error(std::move(answer.error()))));
    pugi::xml_node root = (*answer)->document_element();
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
      std::string_view name = n.name();
      if (name == "CommonPrefixes") {
        if (xml_has(n, "Prefix")) out.prefixes.push_back(xml_text(n, "Prefix"));
      } else if (name == "Contents") {
        if (!xml_has(n, "Key")) continue;
        std::string key = xml_text(n, "Key");
        // For prefix "a/", the key "a/" is the folder's own placeholder and is skipped, "a/b.txt"
        // is listed, and "a/c/d" arrives as the common prefix "a/c/".
        if (key == prefix) continue;
        std::int64_t size = 0;
        try {
          // A missing size counts as 0, but stoll throws on text that is no number or out of
          // range, and that fails the listing.
          if (xml_has(n, "Size")) size = std::stoll(xml_text(n, "Size"));
        } catch (const std::exception&) {
          SdkError e;
          e.kind = SdkError::Kind::Response;
          e.causes.push_back("invalid object size in the listing");
          co_return fail(fmt_err(std::move(e)));
        }
        out.objects.emplace_back(std::move(key), size);
      }
    }
    std::string truncated = xml_text(root, "IsTruncated");
    token = xml_text(root, "NextContinuationToken");
    // Both conditions matter: continuing without a token would request the first page again,
    // endlessly.
    if (truncated != "true" || token.empty()) break;
  }
  // Sorted after the last page so the order holds across pages; objects compare by key, then by
  // size.
  std::sort(out.prefixes.begin(), out.prefixes.end());
  std::sort(out.objects.begin(), out.objects.end());
  co_return out;
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_buckets(std::string access_key, std::string secret_key,
                                                                      std::string region) {
  ensure_crypto();
  const Client client = make_client(Service::S3, access_key, secret_key, region);
  Request r;
  r.query = {{"x-id", "ListBuckets"}};
  auto answer = co_await send(client, std::move(r));
  if (!answer) co_return fail(fmt_err(std::move(answer.error())));
  std::vector<std::string> names;
  // pugixml answers a missing element with a null node, so an answer without buckets gives an
  // empty list.
  pugi::xml_node buckets = (*answer)->document_element().child("Buckets");
  for (pugi::xml_node b = buckets.child("Bucket"); b; b = b.next_sibling("Bucket"))
    if (xml_has(b, "Name")) names.push_back(xml_text(b, "Name"));
  std::sort(names.begin(), names.end());  // equal names are indistinguishable
  co_return names;
}

}  // namespace brindlex::aws
