// Test-only executable for the end-to-end cloud tests: signs requests, or runs one cloud
// operation against a stand-in endpoint, and prints the answer as JSON.
//
//   cloud_harness sign            < one JSON request per line  > one JSON signature per line
//   cloud_harness call <base-url> < one JSON call              > {"ok":..., "value"|"error":...}
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/aws.hpp"
#include "cloud/s3.hpp"
#include "cloud/sigv4.hpp"
#include "cloud/testing.hpp"

using namespace brindlex;
using nlohmann::json;

namespace {

std::vector<std::pair<std::string, std::string>> pairs(const json& j) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : j) out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return out;
}

int sign() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    aws::SigningInput in;
    in.method = j.at("method");
    in.path = j.at("path");
    in.query = pairs(j.value("query", json::array()));
    for (const auto& [k, v] : pairs(j.value("headers", json::array()))) in.headers.emplace_back(k, v);
    in.payload_hash = aws::sha256_hex(j.value("body", std::string()));
    in.region = j.at("region");
    in.service = j.at("service");
    in.access_key = j.at("access_key");
    in.secret_key = j.at("secret_key");
    in.time = std::chrono::system_clock::time_point(std::chrono::seconds(j.at("time").get<long long>()));
    in.escape_path = j.value("escape_path", true);
    aws::Signature s = aws::sign_v4(in);
    std::cout << json{{"authorization", s.authorization}, {"x-amz-date", s.amz_date}}.dump() << "\n" << std::flush;
  }
  return 0;
}

template <class T>
json answer(const Result<T>& r) {
  if (!r) return {{"ok", false}, {"error", r.error()}};
  if constexpr (std::is_same_v<T, aws::S3Listing>) {
    json objects = json::array();
    for (const auto& [k, size] : r->objects) objects.push_back({k, size});
    return {{"ok", true}, {"value", {{"prefixes", r->prefixes}, {"objects", objects}}}};
  } else {
    return {{"ok", true}, {"value", *r}};
  }
}

boost::asio::awaitable<json> dispatch(json j) {
  std::string op = j.at("op");
  std::string ak = j.value("access_key", ""), sk = j.value("secret_key", ""), region = j.value("region", "");
  if (op == "list_objects")
    co_return answer(co_await aws::list_objects(ak, sk, region, j.at("bucket"), j.value("prefix", "")));
  if (op == "list_buckets") co_return answer(co_await aws::list_buckets(ak, sk, region));
  co_return json{{"ok", false}, {"error", "unknown op " + op}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "sign") return sign();
  if (argc >= 3 && std::string(argv[1]) == "call") {
    aws::testing::set_endpoint(std::string(argv[2]));
    aws::testing::set_retry_base(std::chrono::milliseconds(10));
    aws::testing::set_poll_scale(0.001);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, dispatch(json::parse(input)), boost::asio::use_future);
    io.run();
    std::cout << fut.get().dump() << "\n";
    return 0;
  }
  std::cerr << "usage: cloud_harness sign | call <base-url>\n";
  return 2;
}
