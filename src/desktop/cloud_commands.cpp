#include "desktop/cloud_commands.hpp"

#include "cloud/commands.hpp"

namespace brindlex::desktop {
namespace {

template <class T, class ToJson>
Answer answer(const Result<T>& r, ToJson to_json) {
  return r ? Answer::value(to_json(*r)) : Answer::error(r.error());
}
const auto same = [](const auto& v) { return nlohmann::ordered_json(v); };
const auto dto = [](const auto& v) { return v.to_json(); };

}  // namespace

boost::asio::awaitable<Answer> aws_connect(Result<std::string> access_key, Result<std::string> secret_key,
                                           Result<std::string> region) {
  for (const auto* arg : {&access_key, &secret_key, &region})
    if (!*arg) co_return Answer::error(arg->error());
  co_return answer(co_await aws::aws_connect(*access_key, *secret_key, *region), same);
}
boost::asio::awaitable<Answer> aws_reverify() { co_return answer(co_await aws::aws_reverify(), same); }
Answer aws_get_config() { return Answer::value(aws::aws_get_config().to_json()); }
boost::asio::awaitable<Answer> aws_provision() { co_return answer(co_await aws::aws_provision(), dto); }
Answer aws_vm_status() { return Answer::value(aws::aws_vm_status().to_json()); }
boost::asio::awaitable<Answer> aws_vm_state() { co_return answer(co_await aws::aws_vm_state(), same); }
boost::asio::awaitable<Answer> aws_start_vm() { co_return answer(co_await aws::aws_start_vm(), same); }
boost::asio::awaitable<Answer> aws_stop_vm() { co_return Answer::from(co_await aws::aws_stop_vm()); }
boost::asio::awaitable<Answer> aws_teardown() { co_return Answer::from(co_await aws::aws_teardown()); }
boost::asio::awaitable<Answer> aws_list_buckets() { co_return answer(co_await aws::aws_list_buckets(), same); }
Answer aws_set_bucket(const std::string& bucket) { return Answer::from(aws::aws_set_bucket(bucket)); }

}  // namespace brindlex::desktop
