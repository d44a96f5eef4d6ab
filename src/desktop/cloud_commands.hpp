#pragma once
// The window commands over the cloud account and machine: each loads the settings afresh, runs
// one cloud operation and saves only its own keys in a fresh copy. Error texts are shown to the
// user; what the page may know of the settings never includes the secret.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "desktop/commands.hpp"

namespace brindlex::desktop {

// Checks the typed keys (a blank secret keeps the saved one) and saves them; answers the account id.
boost::asio::awaitable<Answer> aws_connect(Result<std::string> access_key, Result<std::string> secret_key,
                                           Result<std::string> region);
// Checks the saved keys again; answers the account id.
boost::asio::awaitable<Answer> aws_reverify();
Answer aws_get_config();

// Creates a machine and makes it the analysis machine; refuses while a recorded one still exists.
boost::asio::awaitable<Answer> aws_provision();
Answer aws_vm_status();
boost::asio::awaitable<Answer> aws_vm_state();
// Starts the recorded machine; answers its new address.
boost::asio::awaitable<Answer> aws_start_vm();
boost::asio::awaitable<Answer> aws_stop_vm();
// Removes the recorded machine, its security group and key pair, and forgets it.
boost::asio::awaitable<Answer> aws_teardown();

boost::asio::awaitable<Answer> aws_list_buckets();
Answer aws_set_bucket(const std::string& bucket);

}  // namespace brindlex::desktop
