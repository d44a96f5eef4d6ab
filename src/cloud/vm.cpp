/*
 * Creates, inspects, starts, stops and removes one EC2 machine through query requests. Each EC2
 * operation builds its own client from the keys it gets, and no credentials or ids are kept
 * between calls, so the caller must store those in ProvisionedVm. Provisioning runs in dependency
 * order: image, key pair, key file, own public address, security group, SSH rule, instance, then a
 * poll for its address. Removal starts with the instance, because the group depends on it. A
 * failed provisioning rolls nothing back; the error text lists what was created.
 */
#include "cloud/vm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cloud/aws.hpp"
#include "cloud/testing.hpp"
#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "base/embedded.hpp"

namespace brindlex::embedded {
EmbeddedSet cloud_scripts();
}

namespace brindlex::aws {

namespace {

namespace fs = std::filesystem;
using Params = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kEc2Version = "2016-11-15";
constexpr std::string_view kEchoUrl = "https://checkip.amazonaws.com/";
// These bound the polling loops: 30 waits of 10 s give a machine about 5 minutes to run with an
// address, and 24 waits of 5 s give a termination about 2 minutes. The time the requests take
// comes on top.
constexpr int kLaunchPolls = 30;
constexpr std::chrono::seconds kLaunchPollWait{10};
constexpr int kTerminatePolls = 24;
constexpr std::chrono::seconds kTerminatePollWait{5};

// The wait is scaled as a double and cut to whole milliseconds: a poll_scale of 0.5 turns 10 s
// into 5 s. The timer uses the awaiting coroutine's executor, so the wait suspends the coroutine
// and blocks no thread.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  auto scaled = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(wait.count()) * testing::poll_scale()));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(scaled);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Fixes the API version for the EC2 calls in one place. The default lets a call be repeated; a
// create call without a client token has to pass NotAfterSending, or a retry after a lost answer
// could meet the resource its first attempt made.
boost::asio::awaitable<SdkResult<std::shared_ptr<pugi::xml_document>>> ec2(const Client& c, std::string_view action,
                                                                          const Params& params,
                                                                          Idempotency idem = Idempotency::Idempotent) {
  co_return co_await send(c, query_request(action, kEc2Version, params, idem));
}

// An answer may or may not have taken effect: nothing (or a server fault) came back.
bool ambiguous(const SdkError& e) {
  // Construction errors and service answers below 500 count as definite: nothing was created. A
  // 503, or an error of another kind, may hide a resource that does exist, and provision_vm then
  // lists it as "possibly" left.
  return e.kind != SdkError::Kind::Construction && !(e.kind == SdkError::Kind::Service && e.status < 500);
}

std::string base64(std::string_view data) {
  // Each started group of 3 bytes takes 4 characters: 4 input bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not in the count it returns.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The first instance of the first reservation.
pugi::xml_node first_instance(const pugi::xml_document& doc) {
  // pugixml answers a missing child with an empty node, whose children are empty too, so an answer
  // without reservations needs no checks here. The node points into `doc`, which must outlive it.
  pugi::xml_node root = doc.document_element();
  pugi::xml_node res = root.child("reservationSet").child("item");
  return res.child("instancesSet").child("item");
}

// Writes the key to a new temporary file beside the target, syncs it and renames it, so that the
// final name holds a complete key or doesn't appear. A failure after the open removes the
// temporary file. Returns the final path: key_dir "/home/u/keys//" and name "n" give
// "/home/u/keys/n.pem".
Result<std::string> write_key_file(const std::string& key_dir, const std::string& name, const std::string& material) {
  std::string dir = key_dir;
  while (dir.size() > 1 && dir.ends_with("/")) dir.pop_back();
  std::error_code ec;
  fs::path d(dir);
  // Only the parents are made here, with the default mode. The key directory itself comes from the
  // mkdir below, so that a new one has mode 0700 before anything is in it.
  if (d.has_parent_path()) fs::create_directories(d.parent_path(), ec);
  if (ec) return fail("create key dir: " + ec.message());
  // Only the owner may list the machines' keys.
  if (::mkdir(d.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(d, ec)))
    return fail(std::string("create key dir: ") + std::strerror(errno));
  // For the root directory the prefix is dropped, as "/" + "/n.pem" would begin with two slashes.
  const std::string path = (dir == "/" ? "" : dir) + "/" + name + ".pem";
  const std::string tmp = path + ".tmp-" + short_id();
  // O_EXCL refuses a name that exists and O_NOFOLLOW a link, so the key goes only into a file made
  // by this call. Mode 0600 holds from creation, before the first byte is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("write key file: ") + std::strerror(errno));
  std::size_t done = 0;
  int err = 0;
  // write may take fewer bytes than it was given, so the loop goes on from `done`; a call
  // interrupted by a signal is repeated.
  while (done < material.size()) {
    ssize_t n = ::write(fd, material.data() + done, material.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The first error is kept, because errno after a later close could name another cause. The
  // rename runs only when write, fsync and close all succeeded, so a short file never gets the
  // final name.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return fail(std::string("write key file: ") + std::strerror(err));
  }
  return path;
}

// What a provisioning has created in the account so far, for the failure text.
struct Created {
  std::string region;
  std::vector<std::string> items;
  // Before the first creation `items` is empty and the caller gets the bare cause, with no remark
  // about leftovers.
  std::string fail_text(std::string text) const {
    if (items.empty()) return text;
    return join_sentences(std::move(text),
                          fmt::format("Left in your AWS account (region {}): {}.", region, fmt::join(items, ", ")));
  }
};

}  // namespace

std::string_view startup_script() {
  // The lookup runs once, on the first call; initialising a function-local static is thread-safe.
  static const std::string_view script = *find_embedded(embedded::cloud_scripts(), "startup.sh");
  return script;
}

boost::asio::awaitable<Result<std::string>> get_public_ip() {
  std::optional<std::string> seam = testing::endpoint();
  // This request doesn't go through the EC2 client, so the test endpoint has to be applied here as
  // well.
  std::string url = seam ? *seam + "/checkip" : std::string(kEchoUrl);
  auto answer = co_await run_blocking([url] {
    HttpClient http;
    HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(30);
    return http.send(req);
  });
  if (!answer) co_return fail("could not detect your public IP: " + answer.error());
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("could not detect your public IP: the address service answered HTTP {}", answer->status));
  // The answer may end in a newline, which inet_pton would refuse.
  std::string ip(trim_unicode_space(answer->body));
  in_addr addr{};
  if (ip.size() > 15 || inet_pton(AF_INET, ip.c_str(), &addr) != 1)
    co_return fail("could not detect your public IP: the address service's answer is not an IPv4 address");
  co_return ip;
}

// One generated name serves for the key pair, the key file, the security group and the Name tag,
// so that leftovers can be found together. From the key pair on, failures go through
// created.fail_text, and each new resource must be added to `created` before the next step that
// can fail. Parameters are taken by value because they are used after suspensions, when a caller's
// temporaries may be gone.
boost::asio::awaitable<Result<ProvisionedVm>> provision_vm(std::string access_key, std::string secret_key,
                                                           std::string region, std::string instance_type,
                                                           std::string key_dir, LaunchedFn on_launched) {
  ensure_crypto();
  const Client c = ec2_client(access_key, secret_key, region);
  const std::string name = "brindlex-" + short_id();
  Created created{c.region, {}};
  ProvisionedVm vm;
  vm.key_name = name;

  // Image: the newest matching Ubuntu server image.
  auto images = co_await ec2(c, "DescribeImages",
                             {{"Owner.1", "099720109477"},
                              {"Filter.1.Name", "name"},
                              {"Filter.1.Value.1", "ubuntu/images/hvm-ssd*/ubuntu-*-amd64-server-*"},
                              {"Filter.2.Name", "state"},
                              {"Filter.2.Value.1", "available"},
                              {"Filter.3.Name", "architecture"},
                              {"Filter.3.Value.1", "x86_64"},
                              {"Filter.4.Name", "root-device-type"},
                              {"Filter.4.Value.1", "ebs"}});
  if (!images) co_return fail(fmt_err(std::move(images.error())));
  struct Image {
    // creationDate is an ISO 8601 text with the year first and fixed widths, so comparing the
    // strings compares the times.
    std::string id, date;
    // The position in the answer breaks ties, because std::sort may swap elements that compare
    // equal.
    std::size_t order;
  };
  std::vector<Image> list;
  for (pugi::xml_node it = (*images)->document_element().child("imagesSet").child("item"); it;
       it = it.next_sibling("item"))
    list.push_back({xml_text(it, "imageId"), xml_text(it, "creationDate"), list.size()});
  // Newest first; equal dates keep the answer's order (undated images sort last).
  std::sort(list.begin(), list.end(),
            [](const Image& a, const Image& b) { return a.date != b.date ? a.date > b.date : a.order < b.order; });
  if (list.empty() || list.front().id.empty()) co_return fail("No Ubuntu AMI found in this region.");
  const std::string image_id = list.front().id;

  // Key pair: not repeated after an answer that got lost, which could make a second one fail
  // as a duplicate while the first exists.
  auto key = co_await ec2(c, "CreateKeyPair", {{"KeyName", name}}, Idempotency::NotAfterSending);
  if (!key) {
    if (ambiguous(key.error())) created.items.push_back("possibly key pair " + name);
    co_return fail(created.fail_text(fmt_err(std::move(key.error()))));
  }
  created.items.push_back("key pair " + name);
  pugi::xml_node key_root = (*key)->document_element();
  // AWS hands out the private key only in this answer. Without it the key pair can't be used, but
  // it exists, so the error still names it.
  if (!xml_has(key_root, "keyMaterial")) co_return fail(created.fail_text("AWS returned no key material."));
  const std::string material = xml_text(key_root, "keyMaterial");
  // Writing and syncing can stall, so this goes through run_blocking instead of holding up the
  // coroutine's thread.
  auto path = co_await run_blocking([&] { return write_key_file(key_dir, name, material); });
  if (!path) co_return fail(created.fail_text(path.error()));
  vm.key_path = *path;

  // Looked up before the group is created: if it fails, there is no group to clean up.
  auto ip = co_await get_public_ip();
  if (!ip) co_return fail(created.fail_text(ip.error()));

  auto group = co_await ec2(c, "CreateSecurityGroup",
                            {{"GroupDescription", "Brindlex managed SSH access"}, {"GroupName", name}},
                            Idempotency::NotAfterSending);
  if (!group) {
    if (ambiguous(group.error())) created.items.push_back("possibly security group " + name);
    co_return fail(created.fail_text(fmt_err(std::move(group.error()))));
  }
  vm.sg_id = xml_text((*group)->document_element(), "groupId");
  // The later calls need the id, so the provisioning can't go on. The group may exist all the same
  // and is listed by name, the one handle known for it.
  if (vm.sg_id.empty()) {
    created.items.push_back("possibly security group " + name);
    co_return fail(created.fail_text("AWS returned no security group id."));
  }
  created.items.push_back("security group " + vm.sg_id);

  // A /32 range holds a single address, so this rule opens port 22 just to the public address
  // found above. If that address changes later, the rule no longer covers the user.
  auto rule = co_await ec2(c, "AuthorizeSecurityGroupIngress",
                           {{"GroupId", vm.sg_id},
                            {"IpPermissions.1.IpProtocol", "tcp"},
                            {"IpPermissions.1.FromPort", "22"},
                            {"IpPermissions.1.ToPort", "22"},
                            {"IpPermissions.1.IpRanges.1.Description", "Brindlex"},
                            {"IpPermissions.1.IpRanges.1.CidrIp", *ip + "/32"}});
  if (!rule) co_return fail(created.fail_text(fmt_err(std::move(rule.error()))));

  // One client token for every attempt: a repeated launch returns the first instance.
  const std::string token = uuid_v4();
  // A count of exactly 1 makes the launch all or nothing. The query API takes user data as Base64,
  // and "required" tokens limit the metadata service to session-based requests. The instance
  // profile is not created here and must already exist in the account, or EC2 refuses the launch.
  auto run = co_await ec2(c, "RunInstances",
                          {{"MaxCount", "1"},
                           {"MinCount", "1"},
                           {"ImageId", image_id},
                           {"InstanceType", instance_type},
                           {"KeyName", name},
                           {"SecurityGroupId.1", vm.sg_id},
                           {"UserData", base64(startup_script())},
                           {"TagSpecification.1.ResourceType", "instance"},
                           {"TagSpecification.1.Tag.1.Key", "brindlex"},
                           {"TagSpecification.1.Tag.1.Value", "true"},
                           {"TagSpecification.1.Tag.2.Key", "Name"},
                           {"TagSpecification.1.Tag.2.Value", name},
                           {"MetadataOptions.HttpTokens", "required"},
                           {"ClientToken", token},
                           {"IamInstanceProfile.Name", "brindlex-vm-profile"}});
  if (!run) {
    if (ambiguous(run.error())) created.items.push_back(fmt::format("possibly an instance launched with client token {}", token));
    co_return fail(created.fail_text(fmt_err(std::move(run.error()))));
  }
  vm.instance_id = xml_text((*run)->document_element(), "instancesSet/item/instanceId");
  if (vm.instance_id.empty()) {
    created.items.push_back(fmt::format("possibly an instance launched with client token {}", token));
    co_return fail(created.fail_text("AWS returned no instance id."));
  }
  // Added before the callback runs, so that a failed recording names the instance too. The
  // callback sees public_ip still empty.
  created.items.push_back("instance " + vm.instance_id);
  if (on_launched)
    if (auto recorded = on_launched(vm); !recorded) co_return fail(created.fail_text(recorded.error()));

  // The wait comes first because a new instance is not running at once. A failed query ends the
  // provisioning although the instance goes on running; the text names it, and on_launched, if
  // given, has seen it by then.
  for (int poll = 0; poll < kLaunchPolls && vm.public_ip.empty(); ++poll) {
    co_await sleep_for(kLaunchPollWait);
    auto desc = co_await ec2(c, "DescribeInstances", {{"InstanceId.1", vm.instance_id}});
    if (!desc) co_return fail(created.fail_text(fmt_err(std::move(desc.error()))));
    pugi::xml_node inst = first_instance(**desc);
    // EC2 can report "running" before an address is assigned, so both are needed; otherwise the
    // next round asks again.
    if (xml_text(inst, "instanceState/name") == "running" && xml_has(inst, "ipAddress")) {
      vm.public_ip = xml_text(inst, "ipAddress");
      break;
    }
  }
  if (vm.public_ip.empty())
    co_return fail(created.fail_text("The VM was created but didn't become reachable in time. Check the EC2 console."));
  co_return vm;
}

// Unlike live_state, this returns "terminated" as a plain state and treats an instance that EC2
// doesn't know as an error.
boost::asio::awaitable<Result<std::string>> vm_state(std::string access_key, std::string secret_key,
                                                     std::string region, std::string instance_id) {
  ensure_crypto();
  const Client c = ec2_client(access_key, secret_key, region);
  auto desc = co_await ec2(c, "DescribeInstances", {{"InstanceId.1", instance_id}});
  if (!desc) co_return fail(fmt_err(std::move(desc.error())));
  pugi::xml_node inst = first_instance(**desc);
  if (!xml_has(inst, "instanceState/name")) co_return std::string("unknown");
  co_return xml_text(inst, "instanceState/name");
}

boost::asio::awaitable<Result<std::optional<std::string>>> live_state(std::string access_key, std::string secret_key,
                                                                     std::string region, std::string instance_id) {
  ensure_crypto();
  const Client c = ec2_client(access_key, secret_key, region);
  auto desc = co_await ec2(c, "DescribeInstances", {{"InstanceId.1", instance_id}});
  if (!desc) {
    // EC2 forgets a terminated instance after a while and then answers with this code. Other
    // errors, such as refused credentials, must not read as "gone", or a caller could drop a
    // machine that still runs.
    if (desc.error().kind == SdkError::Kind::Service && desc.error().code == "InvalidInstanceID.NotFound")
      co_return std::nullopt;
    co_return fail(fmt_err(std::move(desc.error())));
  }
  pugi::xml_node inst = first_instance(**desc);
  if (!xml_has(inst, "instanceState/name")) co_return std::string("unknown");
  std::string state = xml_text(inst, "instanceState/name");
  // EC2 goes on listing a terminated instance for some time, so this means the same as the
  // NotFound code above. "shutting-down" is still passed on as a live state.
  if (state == "terminated") co_return std::nullopt;
  co_return state;
}

// Returns once EC2 accepts the request, when the instance may still be "stopping"; a caller that
// needs it stopped has to ask for its state afterwards.
boost::asio::awaitable<Result<void>> stop_vm(std::string access_key, std::string secret_key, std::string region,
                                             std::string instance_id) {
  ensure_crypto();
  const Client c = ec2_client(access_key, secret_key, region);
  auto r = co_await ec2(c, "StopInstances", {{"InstanceId.1", instance_id}});
  if (!r) co_return fail(fmt_err(std::move(r.error())));
  co_return Result<void>{};
}

// A stopped instance normally comes back with another public address, so the caller must replace
// the one it holds with the result.
boost::asio::awaitable<Result<std::string>> start_vm(std::string access_key, std::string secret_key,
                                                     std::string region, std::string instance_id) {
  ensure_crypto();
  const Client c = ec2_client(access_key, secret_key, region);
  auto r = co_await ec2(c, "StartInstances", {{"InstanceId.1", instance_id}});
  if (!r) co_return fail(fmt_err(std::move(r.error())));
  for (int poll = 0; poll < kLaunchPolls; ++poll) {
    co_await sleep_for(kLaunchPollWait);
    auto desc = co_await ec2(c, "DescribeInstances", {{"InstanceId.1", instance_id}});
    if (!desc) co_return fail(fmt_err(std::move(desc.error())));
    pugi::xml_node inst = first_instance(**desc);
    if (xml_text(inst, "instanceState/name") == "running" && xml_has(inst, "ipAddress")) {
      std::string ip = xml_text(inst, "ipAddress");
      if (!ip.empty()) co_return ip;
      break;
    }
  }
  co_return fail("The VM was started but didn't become reachable in time. Check the EC2 console.");
}

// Only a refused TerminateInstances makes the whole call fail. After that the answer is a
// Teardown: poll errors are passed over, and both deletions are tried even when the wait ran out.
boost::asio::awaitable<Result<Teardown>> terminate_vm(std::string access_key, std::string secret_key,
                                                      std::string region, std::string instance_id, std::string sg_id,
                                                      std::string key_name) {
  ensure_crypto();
  const Client c = ec2_client(access_key, secret_key, region);
  auto r = co_await ec2(c, "TerminateInstances", {{"InstanceId.1", instance_id}});
  if (!r) co_return fail(fmt_err(std::move(r.error())));
  Teardown out;
  // The group can only go once no instance uses it.
  for (int poll = 0; poll < kTerminatePolls && !out.terminated; ++poll) {
    co_await sleep_for(kTerminatePollWait);
    auto desc = co_await ec2(c, "DescribeInstances", {{"InstanceId.1", instance_id}});
    // A failed query counts as "not yet" and the next round asks again; after the last round
    // `terminated` stays false.
    if (desc && xml_text(first_instance(**desc), "instanceState/name") == "terminated") out.terminated = true;
  }
  std::vector<std::string> failures;
  if (!sg_id.empty()) {
    // While the instance still uses the group EC2 refuses to delete it, so a wait that ran out
    // usually shows up as a failure here. The key pair is tried regardless.
    auto d = co_await ec2(c, "DeleteSecurityGroup", {{"GroupId", sg_id}});
    if (!d) failures.push_back(fmt::format("security group {}: {}", sg_id, fmt_err(std::move(d.error()))));
  }
  if (!key_name.empty()) {
    // This removes AWS's half of the key pair; the .pem file on disk is not touched.
    auto d = co_await ec2(c, "DeleteKeyPair", {{"KeyName", key_name}});
    if (!d) failures.push_back(fmt::format("key pair {}: {}", key_name, fmt_err(std::move(d.error()))));
  }
  if (!failures.empty())
    out.error = fmt::format("The VM was terminated{}, but could not delete {}. Delete it in the EC2 console.",
                            out.terminated ? "" : " (it had not finished shutting down)", fmt::join(failures, "; "));
  co_return out;
}

}  // namespace brindlex::aws
