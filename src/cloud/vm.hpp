#pragma once
// The cloud machine's operations in the user's AWS account: provisioning (key pair, security
// group, instance with the start-up script), state, start, stop and removal. They take the
// credentials and identifiers as texts and know nothing of the settings (see commands.hpp).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace brindlex::aws {

struct ProvisionedVm {
  std::string instance_id;
  std::string sg_id;
  std::string key_name;
  std::string key_path;
  std::string public_ip;
  bool operator==(const ProvisionedVm&) const = default;
};

// The start-up script the instance gets as user data, built in: made by the build from
// src/cloud/startup.sh with the set-up script dist/setup.sh and its SHA-256 inside.
std::string_view startup_script();

// The caller's public IPv4 address from the address echo service; anything but a 2xx answer
// holding one IPv4 address is an error.
boost::asio::awaitable<Result<std::string>> get_public_ip();

// Called once the instance exists (before the wait), with every id known so far, so that the
// caller can record the machine even when the wait fails. A failure (the machine could not be
// recorded) ends the provisioning at once, naming what it left.
using LaunchedFn = std::function<Result<void>(const ProvisionedVm&)>;

// Creates key pair, key file (in key_dir), security group with the SSH rule, and the instance,
// then waits until it runs with a public address. A failure names what it left in the account.
boost::asio::awaitable<Result<ProvisionedVm>> provision_vm(std::string access_key, std::string secret_key,
                                                           std::string region, std::string instance_type,
                                                           std::string key_dir, LaunchedFn on_launched = {});

boost::asio::awaitable<Result<std::string>> vm_state(std::string access_key, std::string secret_key,
                                                     std::string region, std::string instance_id);
// The state of an instance that still exists; nullopt once it is terminated or EC2 no longer
// knows it. "unknown" when EC2 names no state.
boost::asio::awaitable<Result<std::optional<std::string>>> live_state(std::string access_key, std::string secret_key,
                                                                     std::string region, std::string instance_id);
boost::asio::awaitable<Result<void>> stop_vm(std::string access_key, std::string secret_key, std::string region,
                                             std::string instance_id);
// Starts it and waits for its public address.
boost::asio::awaitable<Result<std::string>> start_vm(std::string access_key, std::string secret_key,
                                                     std::string region, std::string instance_id);

// What a removal did: the termination is always accepted when this answers; `error` tells
// what could not be removed after it (the group or the key pair), empty when all went.
struct Teardown {
  bool terminated = false;  // EC2 reported "terminated" within the wait
  std::string error;
};
// Terminates the instance, waits for it to be terminated, then deletes the group and key pair.
boost::asio::awaitable<Result<Teardown>> terminate_vm(std::string access_key, std::string secret_key,
                                                      std::string region, std::string instance_id, std::string sg_id,
                                                      std::string key_name);

}  // namespace brindlex::aws
