/*
 * Carries out the window's cloud commands, with the saved settings as the only record of the
 * account and its one machine. aws_connect stores checked credentials, aws_provision creates and
 * records a machine, and the start, stop and teardown commands act on that record. Provisioning,
 * starting and teardown load the settings again after their cloud call, because another command
 * may have saved in the meantime and writing back the older copy would undo it. Host keys of
 * addresses that change hands are dropped along the way.
 */
#include "desktop/cloud_commands.hpp"

#include <fmt/format.h>

#include <atomic>

#include "cloud/aws.hpp"
#include "cloud/s3.hpp"
#include "cloud/sts.hpp"
#include "cloud/vm.hpp"
#include "base/clean_content.hpp"
#include "core/config.hpp"
#include "ssh/known_hosts.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace brindlex::desktop {

namespace {

constexpr std::string_view kLogTarget = "cloud";

// The address may have belonged to another machine before, or will: its recorded key goes.
void forget_address(const std::string& host) {
  // No address was recorded, so there is no key to drop. A failure below is only logged, because
  // the cloud operation itself has already succeeded.
  if (host.empty()) return;
  if (auto r = forget_known_host(host, 22); !r)
    log::warn(kLogTarget, "could not drop the old host key", {{"host", host}, {"error", r.error()}});
}

std::string key_dir() {
  std::filesystem::path parent = AppConfig::config_path().parent_path();
  // A config path without a directory part leaves the keys in a directory relative to the working
  // one.
  if (parent.empty()) return "keys";
  return (parent / "keys").string();
}

// The settings, when they record a machine to act on.
Result<AppConfig> recorded_machine(std::string_view verb) {
  AppConfig c = AppConfig::load();
  // The verb completes the sentence for the user: start gives "No Brindlex-managed VM to start."
  if (c.aws_instance_id.empty()) return fail(fmt::format("No Brindlex-managed VM to {}.", verb));
  return c;
}

}  // namespace

boost::asio::awaitable<Answer> aws_connect(Result<std::string> access_key, Result<std::string> secret_key,
                                           Result<std::string> region) {
  // Arguments arrive unchecked, so a bad one is reported here before any network call; the first
  // failing one in this order wins.
  for (const auto* arg : {&access_key, &secret_key, &region})
    if (!*arg) co_return Answer::error(arg->error());
  std::string reg = trimmed(*region);
  if (reg.empty()) reg = "us-east-1";
  std::string secret = trimmed(*secret_key);
  // aws_get_config never gives the page the secret, so a blank field has to mean the saved one.
  if (secret.empty()) secret = AppConfig::load().aws_secret_key;
  auto id = co_await aws::verify_credentials(*access_key, secret, reg);
  if (!id) co_return Answer::error(id.error());
  const std::string key = trimmed(*access_key);
  // Loaded after the credentials were verified, so that changes saved during that wait are kept.
  AppConfig config = AppConfig::load();
  // The recorded machine is looked for in the saved region: in another one it would read as gone,
  // and a new machine could be provisioned while it runs on, recorded nowhere.
  const std::string old_region = aws::region_or_default(config.aws_region);
  if (!config.aws_instance_id.empty() && reg != old_region) {
    const std::string& vm = config.aws_instance_id;
    auto live = co_await aws::live_state(key, secret, old_region, vm);
    // Three outcomes: an unreadable state refuses the change, since the machine may still exist; a
    // state that was read refuses it and is quoted; an empty result means the machine is gone and
    // the region may change.
    if (!live)
      co_return Answer::error(aws::join_sentences(
          fmt::format("A Brindlex-managed VM is recorded in {} ({}) and its state could not be read: {}", old_region, vm,
                      live.error()),
          "Terminate it before changing the region."));
    if (*live)
      co_return Answer::error(fmt::format(
          "A Brindlex-managed VM is recorded in {}: {} ({}). Terminate it before changing the region.", old_region, vm,
          **live));
  }
  config.aws_access_key = key;
  config.aws_secret_key = secret;
  config.aws_region = reg;
  config.aws_user_name = id->user_name;
  if (auto saved = config.save(); !saved) co_return Answer::error(saved.error());
  co_return Answer::value(id->account_id);
}

boost::asio::awaitable<Answer> aws_reverify() {
  AppConfig config = AppConfig::load();
  if (config.aws_access_key.empty() || config.aws_secret_key.empty())
    co_return Answer::error("No saved AWS credentials.");
  // Only checks: neither the outcome nor the user name is written to the settings.
  auto id = co_await aws::verify_credentials(config.aws_access_key, config.aws_secret_key, config.aws_region);
  if (!id) co_return Answer::error(id.error());
  co_return Answer::value(id->account_id);
}

// The secret is left out; the page learns only whether an access key is saved.
Answer aws_get_config() {
  AppConfig c = AppConfig::load();
  return Answer::value({{"region", c.aws_region},
                        {"bucket", c.aws_bucket},
                        {"user_name", c.aws_user_name},
                        {"access_key", c.aws_access_key},
                        {"has_credentials", !c.aws_access_key.empty()}});
}

boost::asio::awaitable<Answer> aws_provision() {
  AppConfig config = AppConfig::load();
  if (config.aws_access_key.empty()) co_return Answer::error("Connect your AWS account first.");
  // One provisioning at a time in this process: a second one could only end unrecorded.
  static std::atomic<bool> running{false};
  // exchange reads and sets the flag in one step, so two calls cannot both see false. The refused
  // call returns before Done exists and so leaves the running call's flag alone.
  if (running.exchange(true)) co_return Answer::error("A VM is already being provisioned. Wait until it has finished.");
  // Lives in the coroutine frame across the waits below and clears the flag on each way out,
  // exceptions included. Without it, one failed attempt would block provisioning until the program
  // restarts.
  struct Done {
    ~Done() { running = false; }
  } done;
  // A recorded machine is never replaced by a new one: that one would keep billing, recorded nowhere.
  if (!config.aws_instance_id.empty()) {
    const std::string& id = config.aws_instance_id;
    auto live = co_await aws::live_state(config.aws_access_key, config.aws_secret_key, config.aws_region, id);
    if (!live)
      co_return Answer::error(
          aws::join_sentences(fmt::format("A Brindlex-managed VM is recorded ({}) and its state could not be read: {}", id,
                                     live.error()),
                         "Start, stop or terminate it before provisioning another."));
    // A machine that is gone yields no state here, and provisioning goes on to replace its record.
    if (*live)
      co_return Answer::error(fmt::format(
          "A Brindlex-managed VM is already recorded: {} ({}). Start, stop or terminate it before provisioning another.", id,
          **live));
  }
  const std::string type = config.aws_instance_type.empty() ? "t3.small" : config.aws_instance_type;
  const std::string replaced = config.aws_instance_id;  // terminated or unknown to EC2
  // Records the machine in a fresh copy of the settings, unless they meanwhile name another one.
  auto record = [&](const aws::ProvisionedVm& vm, bool ready) -> Result<void> {
    AppConfig c = AppConfig::load();
    // Suppose the settings name A, which is gone, and B is launched. The first call finds A and
    // writes B, and the second finds B; both pass. Finding C means another save came between, and
    // C's record must not be lost.
    if (!c.aws_instance_id.empty() && c.aws_instance_id != vm.instance_id && c.aws_instance_id != replaced)
      return fail(fmt::format("The settings meanwhile record another VM ({})", c.aws_instance_id));
    c.aws_instance_id = vm.instance_id;
    c.aws_sg_id = vm.sg_id;
    c.aws_key_name = vm.key_name;
    c.aws_vm_key_path = vm.key_path;
    c.aws_vm_host = vm.public_ip;
    // Only the second call, made once provision_vm has succeeded, switches the connection to the
    // cloud; until then the previous connection settings stay in force.
    if (ready) {
      c.aws_instance_type = type;
      c.connection_type = "cloud";
      c.cloud_provider = "aws";
    }
    if (auto saved = c.save(); !saved) return fail("The settings could not be saved: " + saved.error());
    return {};
  };
  // Once the instance exists it is recorded, so a failed wait still leaves it removable.
  auto vm = co_await aws::provision_vm(config.aws_access_key, config.aws_secret_key, config.aws_region, type, key_dir(),
                                       [&](const aws::ProvisionedVm& launched) { return record(launched, false); });
  if (!vm) co_return Answer::error(vm.error());
  // Cloud addresses are reused: a key recorded for an earlier machine at this one would fail the
  // host key check.
  forget_address(vm->public_ip);
  if (auto saved = record(*vm, true); !saved)
    co_return Answer::error(aws::join_sentences(
        saved.error(), fmt::format("The machine {} ({}) runs but is not recorded.", vm->instance_id, vm->public_ip)));
  co_return Answer::value({{"instance_id", vm->instance_id}, {"public_ip", vm->public_ip}});
}

// Reports what the settings record without asking the cloud; aws_vm_state is the command that
// does.
Answer aws_vm_status() {
  AppConfig c = AppConfig::load();
  return Answer::value(
      {{"provisioned", !c.aws_instance_id.empty()}, {"instance_id", c.aws_instance_id}, {"host", c.aws_vm_host}});
}

boost::asio::awaitable<Answer> aws_vm_state() {
  AppConfig c = AppConfig::load();
  // Having no machine is an ordinary answer for the page, not an error.
  if (c.aws_instance_id.empty()) co_return Answer::value("none");
  co_return Answer::from(co_await aws::vm_state(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id));
}

boost::asio::awaitable<Answer> aws_start_vm() {
  auto recorded = recorded_machine("start");
  if (!recorded) co_return Answer::error(recorded.error());
  const AppConfig& c = *recorded;
  auto ip = co_await aws::start_vm(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id);
  if (!ip) co_return Answer::error(ip.error());
  // The copy in c dates from before the start and is not written back.
  AppConfig fresh = AppConfig::load();
  const std::string old_host = fresh.aws_vm_host;
  fresh.aws_vm_host = *ip;
  if (auto saved = fresh.save(); !saved) co_return Answer::error(saved.error());
  // Done only after the save, so a failed save leaves the known keys untouched. An unchanged
  // address is dropped once, not twice.
  forget_address(old_host);
  if (*ip != old_host) forget_address(*ip);
  co_return Answer::value(*ip);
}

boost::asio::awaitable<Answer> aws_stop_vm() {
  auto recorded = recorded_machine("stop");
  if (!recorded) co_return Answer::error(recorded.error());
  const AppConfig& c = *recorded;
  // The record stays as it is, so the machine can be started again or terminated later.
  co_return Answer::from(co_await aws::stop_vm(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id));
}

boost::asio::awaitable<Answer> aws_teardown() {
  auto recorded = recorded_machine("terminate");
  if (!recorded) co_return Answer::error(recorded.error());
  const AppConfig& c = *recorded;
  auto done = co_await aws::terminate_vm(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id,
                                         c.aws_sg_id, c.aws_key_name);
  // The record is kept on this failure, so teardown can be tried again.
  if (!done) co_return Answer::error(done.error());
  AppConfig fresh = AppConfig::load();
  const std::string old_host = fresh.aws_vm_host;
  // Only what describes the machine is cleared; credentials, region, bucket and instance type
  // remain for the next one.
  fresh.aws_instance_id.clear();
  fresh.aws_sg_id.clear();
  fresh.aws_key_name.clear();
  fresh.aws_vm_host.clear();
  fresh.aws_vm_key_path.clear();
  if (auto saved = fresh.save(); !saved) co_return Answer::error(saved.error());
  forget_address(old_host);
  // An error inside a successful result is reported only now, after the record is cleared and
  // saved, so it does not leave the machine recorded.
  if (!done->error.empty()) co_return Answer::error(done->error);
  co_return Answer::null();
}

boost::asio::awaitable<Answer> aws_list_buckets() {
  AppConfig c = AppConfig::load();
  if (c.aws_access_key.empty())
    co_return Answer::error("AWS is not connected. Enter your access key and click Connect first.");
  co_return Answer::from(co_await aws::list_buckets(c.aws_access_key, c.aws_secret_key, c.aws_region));
}

Answer aws_set_bucket(const std::string& bucket) {
  AppConfig c = AppConfig::load();
  // A blank name clears the saved bucket.
  c.aws_bucket = trimmed(bucket);
  return Answer::from(c.save());
}

}  // namespace brindlex::desktop
