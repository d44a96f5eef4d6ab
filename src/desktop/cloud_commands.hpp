#pragma once
// The window commands over the cloud machine: thin wrappers over the cloud operations.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "desktop/commands.hpp"

namespace brindlex::desktop {

boost::asio::awaitable<Answer> aws_connect(Result<std::string> access_key, Result<std::string> secret_key,
                                           Result<std::string> region);
boost::asio::awaitable<Answer> aws_reverify();
Answer aws_get_config();
boost::asio::awaitable<Answer> aws_provision();
Answer aws_vm_status();
boost::asio::awaitable<Answer> aws_vm_state();
boost::asio::awaitable<Answer> aws_start_vm();
boost::asio::awaitable<Answer> aws_stop_vm();
boost::asio::awaitable<Answer> aws_teardown();
boost::asio::awaitable<Answer> aws_list_buckets();
Answer aws_set_bucket(const std::string& bucket);

}  // namespace brindlex::desktop
