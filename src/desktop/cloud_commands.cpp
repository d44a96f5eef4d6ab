#include "desktop/cloud_commands.hpp"

namespace brindlex::desktop {
namespace {

// The cloud operations are not part of this build yet.
Answer unavailable(std::string_view command) { return Answer::error(std::string(command) + " is not available yet"); }

}  // namespace

boost::asio::awaitable<Answer> aws_connect(Result<std::string> access_key, Result<std::string> secret_key,
                                           Result<std::string> region) {
  for (const auto* arg : {&access_key, &secret_key, &region})
    if (!*arg) co_return Answer::error(arg->error());
  co_return unavailable("aws_connect");
}
boost::asio::awaitable<Answer> aws_reverify() { co_return unavailable("aws_reverify"); }
Answer aws_get_config() { return unavailable("aws_get_config"); }
boost::asio::awaitable<Answer> aws_provision() { co_return unavailable("aws_provision"); }
Answer aws_vm_status() { return unavailable("aws_vm_status"); }
boost::asio::awaitable<Answer> aws_vm_state() { co_return unavailable("aws_vm_state"); }
boost::asio::awaitable<Answer> aws_start_vm() { co_return unavailable("aws_start_vm"); }
boost::asio::awaitable<Answer> aws_stop_vm() { co_return unavailable("aws_stop_vm"); }
boost::asio::awaitable<Answer> aws_teardown() { co_return unavailable("aws_teardown"); }
boost::asio::awaitable<Answer> aws_list_buckets() { co_return unavailable("aws_list_buckets"); }
Answer aws_set_bucket(const std::string&) { return unavailable("aws_set_bucket"); }

}  // namespace brindlex::desktop
