#pragma once
// The cloud commands of the setup window: each loads the settings afresh, runs one cloud
// operation and saves only its own keys in a fresh copy. Error texts are shown to the user.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace brindlex::aws {

// What the page may know of the saved cloud settings (never the secret).
struct AwsConfigDto {
  std::string region, bucket, user_name, access_key;
  bool has_credentials = false;
  nlohmann::ordered_json to_json() const;
};
struct AwsVmDto {
  std::string instance_id, public_ip;
  nlohmann::ordered_json to_json() const;
};
struct AwsVmStatusDto {
  bool provisioned = false;
  std::string instance_id, host;
  nlohmann::ordered_json to_json() const;
};

// Checks the typed keys (a blank secret keeps the saved one) and saves them; answers the account id.
boost::asio::awaitable<Result<std::string>> aws_connect(std::string access_key, std::string secret_key,
                                                        std::string region);
// Checks the saved keys again; answers the account id.
boost::asio::awaitable<Result<std::string>> aws_reverify();
AwsConfigDto aws_get_config();

// Creates a machine and makes it the analysis machine; refuses while a recorded one still exists.
boost::asio::awaitable<Result<AwsVmDto>> aws_provision();
AwsVmStatusDto aws_vm_status();
boost::asio::awaitable<Result<std::string>> aws_vm_state();
// Starts the recorded machine; answers its new address.
boost::asio::awaitable<Result<std::string>> aws_start_vm();
boost::asio::awaitable<Result<void>> aws_stop_vm();
// Removes the recorded machine, its security group and key pair, and forgets it.
boost::asio::awaitable<Result<void>> aws_teardown();

boost::asio::awaitable<Result<std::vector<std::string>>> aws_list_buckets();
Result<void> aws_set_bucket(std::string_view bucket);

}  // namespace brindlex::aws
