// Test-only executable for the end-to-end cloud tests: signs requests, or runs one cloud
// operation or window cloud command against a stand-in endpoint, and prints the answer as JSON.
//
//   cloud_harness sign            < one JSON request per line  > one JSON signature per line
//   cloud_harness call <base-url> < one JSON call              > {"ok":..., "value"|"error":...}
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/aws.hpp"
#include "cloud/sts.hpp"
#include "cloud/vm.hpp"
#include "cloud/s3.hpp"
#include "cloud/sigv4.hpp"
#include "cloud/testing.hpp"
#include "desktop/cloud_commands.hpp"

using namespace brindlex;
using nlohmann::json;

namespace {

// Takes an array of two-element arrays such as [["a","1"],["a","2"]]. Unlike a JSON object, this
// keeps the order and repeated names. A pair that is too short or not made of strings throws.
std::vector<std::pair<std::string, std::string>> pairs(const json& j) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : j) out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return out;
}

// Answers each request before reading the next and flushes every line, so a test can keep one
// process open and exchange requests with it in turn. A malformed line or a missing required field
// throws and ends the program.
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
    // A request without a body is hashed as the empty string, so the payload hash is set in either
    // case.
    in.payload_hash = aws::sha256_hex(j.value("body", std::string()));
    in.region = j.at("region");
    in.service = j.at("service");
    in.access_key = j.at("access_key");
    in.secret_key = j.at("secret_key");
    // The caller supplies the time in whole seconds since the epoch instead of the clock being
    // read, so a signature can be compared with a known one.
    in.time = std::chrono::system_clock::time_point(std::chrono::seconds(j.at("time").get<long long>()));
    in.escape_path = j.value("escape_path", true);
    aws::Signature s = aws::sign_v4(in);
    std::cout << json{{"authorization", s.authorization}, {"x-amz-date", s.amz_date}}.dump() << "\n" << std::flush;
  }
  return 0;
}

// The value overloads turn each result type into the JSON that answer() puts under "value". Here
// each object becomes a pair such as ["a.txt", 12], and an empty listing gives [] rather than null
// because the array is created first.
json value(const aws::S3Listing& l) {
  json objects = json::array();
  for (const auto& [k, size] : l.objects) objects.push_back({k, size});
  return {{"prefixes", l.prefixes}, {"objects", objects}};
}
json value(const aws::CallerIdentity& id) { return {{"account_id", id.account_id}, {"user_name", id.user_name}}; }
json value(const aws::ProvisionedVm& v) {
  return {{"instance_id", v.instance_id}, {"sg_id", v.sg_id}, {"key_name", v.key_name}, {"key_path", v.key_path},
          {"public_ip", v.public_ip}};
}
// A teardown carries its own error text beside the terminated flag, so an answer with "ok": true
// can still contain an error here.
json value(const aws::Teardown& t) { return {{"terminated", t.terminated}, {"error", t.error}}; }
json value(const std::string& s) { return s; }
json value(const std::vector<std::string>& v) { return v; }

// The value overloads must stay above this template. Argument-dependent lookup does not search
// this namespace for std or aws types, so an overload declared later would not be found. The void
// case is split off at compile time because Result<void> has nothing to dereference.
template <class T>
json answer(const Result<T>& r) {
  if (!r) return {{"ok", false}, {"error", r.error()}};
  if constexpr (std::is_void_v<T>)
    return {{"ok", true}, {"value", nullptr}};
  else
    return {{"ok", true}, {"value", value(*r)}};
}
// A window command's answer: its value as JSON text, or the error text.
json answer(const desktop::Answer& a) {
  if (!a.ok) return {{"ok", false}, {"error", a.text}};
  // Parsing the text nests it as real JSON; inserting it as it is would give the reader a quoted
  // string.
  return {{"ok", true}, {"value", json::parse(a.text)}};
}

// Takes the call by value so that the coroutine owns it: main passes a temporary, and the body
// runs only later, inside io.run(). Required fields use at(), which throws when they are missing,
// and the others fall back to defaults.
boost::asio::awaitable<json> dispatch(json j) {
  std::string op = j.at("op");
  // These snake_case keys serve the operations that receive their credentials in the call.
  // aws_connect reads accessKey and secretKey instead, and the other window commands take no
  // credentials from the call.
  std::string ak = j.value("access_key", ""), sk = j.value("secret_key", ""), region = j.value("region", "");
  if (op == "list_objects")
    co_return answer(co_await aws::list_objects(ak, sk, region, j.at("bucket"), j.value("prefix", "")));
  if (op == "list_buckets") co_return answer(co_await aws::list_buckets(ak, sk, region));
  if (op == "verify_credentials") co_return answer(co_await aws::verify_credentials(ak, sk, region));
  if (op == "get_public_ip") co_return answer(co_await aws::get_public_ip());
  std::string id = j.value("instance_id", "");
  if (op == "provision_vm")
    co_return answer(co_await aws::provision_vm(ak, sk, region, j.value("instance_type", "t3.small"), j.at("key_dir")));
  if (op == "vm_state") co_return answer(co_await aws::vm_state(ak, sk, region, id));
  if (op == "start_vm") co_return answer(co_await aws::start_vm(ak, sk, region, id));
  if (op == "stop_vm") co_return answer(co_await aws::stop_vm(ak, sk, region, id));
  if (op == "terminate_vm")
    co_return answer(co_await aws::terminate_vm(ak, sk, region, id, j.value("sg_id", ""), j.value("key_name", "")));
  // The window commands, on the settings of $HOME.
  if (op == "aws_connect")
    co_return answer(co_await desktop::aws_connect(j.value("accessKey", ""), j.value("secretKey", ""), j.value("region", "")));
  if (op == "aws_reverify") co_return answer(co_await desktop::aws_reverify());
  if (op == "aws_get_config") co_return answer(desktop::aws_get_config());
  if (op == "aws_provision") co_return answer(co_await desktop::aws_provision());
  if (op == "aws_provision_together") {
    // Two provisionings started together in one process, as two clicks of the window would.
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = [] -> boost::asio::awaitable<json> { co_return answer(co_await desktop::aws_provision()); };
    // The && operator waits for both and would cancel one if the other threw. A provisioning that
    // merely fails does not cancel its partner, because answer() has already turned the error into
    // a value.
    auto [a, b] = co_await (one() && one());
    // The outer "ok" is true whatever happened; the reader has to look at the "ok" of both
    // elements.
    co_return json{{"ok", true}, {"value", json::array({a, b})}};
  }
  if (op == "aws_vm_status") co_return answer(desktop::aws_vm_status());
  if (op == "aws_vm_state") co_return answer(co_await desktop::aws_vm_state());
  if (op == "aws_start_vm") co_return answer(co_await desktop::aws_start_vm());
  if (op == "aws_stop_vm") co_return answer(co_await desktop::aws_stop_vm());
  if (op == "aws_teardown") co_return answer(co_await desktop::aws_teardown());
  if (op == "aws_list_buckets") co_return answer(co_await desktop::aws_list_buckets());
  if (op == "aws_set_bucket") co_return answer(desktop::aws_set_bucket(j.value("bucket", "")));
  co_return json{{"ok", false}, {"error", "unknown op " + op}};
}

}  // namespace

// In call mode the exit status is 0 even when the printed answer has "ok": false, so a test must
// read the JSON. Status 2 means that the arguments matched neither mode.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "sign") return sign();
  if (argc >= 3 && std::string(argv[1]) == "call") {
    // The endpoint and the shortened waits must be set before io.run(), since that is when the
    // operation starts sending requests.
    aws::testing::set_endpoint(std::string(argv[2]));
    aws::testing::set_retry_base(std::chrono::milliseconds(10));
    aws::testing::set_poll_scale(0.001);
    // Reads until the end of input, so the caller must close its end of the pipe before the call
    // begins.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, dispatch(json::parse(input)), boost::asio::use_future);
    // Must come before fut.get(): this thread is the one that runs the coroutine, so waiting on
    // the future first would block forever. An exception from the coroutine is kept in the future
    // and rethrown by get().
    io.run();
    std::cout << fut.get().dump() << "\n";
    return 0;
  }
  std::cerr << "usage: cloud_harness sign | call <base-url>\n";
  return 2;
}
