/*
 * Ties the cloud calls to the stored settings: a command reads the settings, checks that what it
 * needs is recorded, awaits the cloud call and, where the answer changes something, writes it
 * back. Because other code may save settings while a call is suspended, the results go into a copy
 * loaded after the await, not into the one read at the start. The recorded instance id is the
 * central state: provisioning sets it, the state, start, stop and teardown commands depend on it,
 * and teardown clears it. When an address is gained or given up, its SSH host key is dropped as
 * well.
 */
#include "cloud/commands.hpp"

#include <fmt/format.h>

#include <atomic>

#include "cloud/aws.hpp"
#include "cloud/s3.hpp"
#include "cloud/sts.hpp"
#include "cloud/vm.hpp"
#include "core/clean_content.hpp"
#include "core/config.hpp"
#include "core/known_hosts.hpp"
#include "core/log.hpp"

namespace brindlex::aws {

namespace {

constexpr std::string_view kLogTarget = "cloud";

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// The address may have belonged to another machine before, or will: its recorded key goes.
void forget_address(const std::string& host) {
  if (host.empty()) return;
  // Failure is only logged, so a stale key entry never turns a finished cloud operation into an
  // error.
  if (auto r = forget_known_host(host, 22); !r)
    log::warn(kLogTarget, "could not drop the old host key", {{"host", host}, {"error", r.error()}});
}

// Private keys live beside the settings file: "/x/app.json" gives "/x/keys". A settings path
// without a directory part gives "keys", relative to the working directory.
std::string key_dir() {
  std::filesystem::path parent = AppConfig::config_path().parent_path();
  if (parent.empty()) return "keys";
  return (parent / "keys").string();
}

}  // namespace

nlohmann::ordered_json AwsConfigDto::to_json() const {
  return {{"region", region}, {"bucket", bucket}, {"user_name", user_name}, {"access_key", access_key},
          {"has_credentials", has_credentials}};
}
nlohmann::ordered_json AwsVmDto::to_json() const { return {{"instance_id", instance_id}, {"public_ip", public_ip}}; }
nlohmann::ordered_json AwsVmStatusDto::to_json() const {
  return {{"provisioned", provisioned}, {"instance_id", instance_id}, {"host", host}};
}

// Verification comes before any save, so rejected keys leave the previous settings as they were.
boost::asio::awaitable<Result<std::string>> aws_connect(std::string access_key, std::string secret_key,
                                                        std::string region) {
  std::string reg = trimmed(region);
  // Resolved before saving, so the settings hold the region that was actually verified and not a
  // blank.
  if (reg.empty()) reg = "us-east-1";
  std::string secret = trimmed(secret_key);
  if (secret.empty()) secret = AppConfig::load().aws_secret_key;
  auto id = co_await verify_credentials(access_key, secret, reg);
  if (!id) co_return fail(id.error());
  // Loaded only after the await; load, change and save then run without a suspension point, so
  // changes saved during verification survive.
  AppConfig config = AppConfig::load();
  config.aws_access_key = trimmed(access_key);
  config.aws_secret_key = secret;
  config.aws_region = reg;
  config.aws_user_name = id->user_name;
  if (auto saved = config.save(); !saved) co_return fail(saved.error());
  co_return id->account_id;
}

boost::asio::awaitable<Result<std::string>> aws_reverify() {
  AppConfig config = AppConfig::load();
  if (config.aws_access_key.empty() || config.aws_secret_key.empty()) co_return fail("No saved AWS credentials.");
  auto id = co_await verify_credentials(config.aws_access_key, config.aws_secret_key, config.aws_region);
  if (!id) co_return fail(id.error());
  co_return id->account_id;
}

AwsConfigDto aws_get_config() {
  AppConfig c = AppConfig::load();
  return AwsConfigDto{c.aws_region, c.aws_bucket, c.aws_user_name, c.aws_access_key, !c.aws_access_key.empty()};
}

boost::asio::awaitable<Result<AwsVmDto>> aws_provision() {
  AppConfig config = AppConfig::load();
  if (config.aws_access_key.empty()) co_return fail("Connect your AWS account first.");
  // One provisioning at a time in this process: a second one could only end unrecorded.
  static std::atomic<bool> running{false};
  // exchange tests and sets in one step, so of two simultaneous calls exactly one sees false and
  // goes on.
  if (running.exchange(true)) co_return fail("A VM is already being provisioned. Wait until it has finished.");
  // Clears the flag on every way out, including errors and exceptions. It must stay below the
  // check above: a refused call that owned this guard would release the flag of the call still
  // running.
  struct Done {
    ~Done() { running = false; }
  } done;
  // A recorded machine is never replaced by a new one: that one would keep billing, recorded nowhere.
  if (!config.aws_instance_id.empty()) {
    const std::string& id = config.aws_instance_id;
    auto live = co_await live_state(config.aws_access_key, config.aws_secret_key, config.aws_region, id);
    // Three outcomes: an error means the state is unknown and refuses, a state text means the
    // machine still exists and refuses, and an empty optional lets provisioning go on.
    if (!live)
      co_return fail(join_sentences(fmt::format("A Brindlex-managed VM is recorded ({}) and its state could not be read: {}",
                                                id, live.error()),
                                    "Start, stop or terminate it before provisioning another."));
    if (*live)
      co_return fail(fmt::format(
          "A Brindlex-managed VM is already recorded: {} ({}). Start, stop or terminate it before provisioning another.", id,
          **live));
  }
  const std::string type = config.aws_instance_type.empty() ? "t3.small" : config.aws_instance_type;
  // Kept so that record may overwrite this id, which is still in the settings when the new machine
  // is launched.
  const std::string replaced = config.aws_instance_id;  // terminated or unknown to EC2
  // Records the machine in a fresh copy of the settings, unless they meanwhile name another one.
  auto record = [&](const ProvisionedVm& vm, bool ready) -> Result<void> {
    AppConfig c = AppConfig::load();
    // With "i-1" as the replaced id and "i-2" just launched, settings naming nothing, "i-1" or
    // "i-2" are accepted, while "i-3" is refused and stays recorded.
    if (!c.aws_instance_id.empty() && c.aws_instance_id != vm.instance_id && c.aws_instance_id != replaced)
      return fail(fmt::format("The settings meanwhile record another VM ({})", c.aws_instance_id));
    c.aws_instance_id = vm.instance_id;
    c.aws_sg_id = vm.sg_id;
    c.aws_key_name = vm.key_name;
    c.aws_vm_key_path = vm.key_path;
    c.aws_vm_host = vm.public_ip;
    // The first call, right after launch, stores only what is needed to find and remove the
    // machine. The connection switches to it in the second call, once provisioning has succeeded.
    if (ready) {
      c.aws_instance_type = type;
      c.connection_type = "cloud";
      c.cloud_provider = "aws";
    }
    if (auto saved = c.save(); !saved) return fail("The settings could not be saved: " + saved.error());
    return {};
  };
  // Once the instance exists it is recorded, so a failed wait still leaves it removable.
  auto vm = co_await provision_vm(config.aws_access_key, config.aws_secret_key, config.aws_region, type, key_dir(),
                                  [&](const ProvisionedVm& launched) { return record(launched, false); });
  // Returns without undoing the early record, so aws_teardown can still find a machine that was
  // launched but never became ready.
  if (!vm) co_return fail(vm.error());
  forget_address(vm->public_ip);
  // Passes the check in record because the settings already name this instance, and replaces the
  // launch values with the final ones, the public address among them.
  if (auto saved = record(*vm, true); !saved)
    co_return fail(join_sentences(saved.error(),
                                  fmt::format("The machine {} ({}) runs but is not recorded.", vm->instance_id, vm->public_ip)));
  co_return AwsVmDto{vm->instance_id, vm->public_ip};
}

AwsVmStatusDto aws_vm_status() {
  AppConfig c = AppConfig::load();
  return AwsVmStatusDto{!c.aws_instance_id.empty(), c.aws_instance_id, c.aws_vm_host};
}

boost::asio::awaitable<Result<std::string>> aws_vm_state() {
  AppConfig c = AppConfig::load();
  // Answered from the settings alone, without a request, so the page can ask before any machine
  // exists.
  if (c.aws_instance_id.empty()) co_return std::string("none");
  co_return co_await vm_state(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id);
}

boost::asio::awaitable<Result<std::string>> aws_start_vm() {
  AppConfig c = AppConfig::load();
  if (c.aws_instance_id.empty()) co_return fail("No Brindlex-managed VM to start.");
  auto ip = co_await start_vm(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id);
  if (!ip) co_return fail(ip.error());
  AppConfig fresh = AppConfig::load();
  // Copied before it is overwritten, since both the old and the new address need their host keys
  // dropped below.
  const std::string old_host = fresh.aws_vm_host;
  fresh.aws_vm_host = *ip;
  if (auto saved = fresh.save(); !saved) co_return fail(saved.error());
  forget_address(old_host);
  // An unchanged address was already handled by the line above.
  if (*ip != old_host) forget_address(*ip);
  co_return *ip;
}

boost::asio::awaitable<Result<void>> aws_stop_vm() {
  AppConfig c = AppConfig::load();
  if (c.aws_instance_id.empty()) co_return fail("No Brindlex-managed VM to stop.");
  co_return co_await stop_vm(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id);
}

boost::asio::awaitable<Result<void>> aws_teardown() {
  AppConfig c = AppConfig::load();
  if (c.aws_instance_id.empty()) co_return fail("No Brindlex-managed VM to terminate.");
  auto done = co_await terminate_vm(c.aws_access_key, c.aws_secret_key, c.aws_region, c.aws_instance_id, c.aws_sg_id,
                                    c.aws_key_name);
  // An outright failure leaves the record untouched, so the teardown can be repeated with the same
  // ids.
  if (!done) co_return fail(done.error());
  AppConfig fresh = AppConfig::load();
  const std::string old_host = fresh.aws_vm_host;
  // Only what identifies this machine is cleared. The instance type stays and is used again by the
  // next aws_provision.
  fresh.aws_instance_id.clear();
  fresh.aws_sg_id.clear();
  fresh.aws_key_name.clear();
  fresh.aws_vm_host.clear();
  fresh.aws_vm_key_path.clear();
  if (auto saved = fresh.save(); !saved) co_return fail(saved.error());
  forget_address(old_host);
  // Checked last on purpose: this error comes with a result, so the record is cleared and saved
  // first and the text is then still reported.
  if (!done->error.empty()) co_return fail(done->error);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<std::string>>> aws_list_buckets() {
  AppConfig c = AppConfig::load();
  if (c.aws_access_key.empty()) co_return fail("AWS is not connected. Enter your access key and click Connect first.");
  co_return co_await list_buckets(c.aws_access_key, c.aws_secret_key, c.aws_region);
}

Result<void> aws_set_bucket(std::string_view bucket) {
  AppConfig c = AppConfig::load();
  // A blank name clears the stored bucket; whether the bucket exists is not checked here.
  c.aws_bucket = trimmed(bucket);
  return c.save();
}

}  // namespace brindlex::aws
