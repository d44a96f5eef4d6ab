// mount_s3_bucket: an S3 bucket (or a prefix inside it) mounted read-only on the cloud machine.
#include "tools/s3_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/clean_content.hpp"
#include "cloud/s3_mount.hpp"
#include "tools/confine.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

// Works out the bucket and prefix from the call's parameters and the saved settings, runs one
// mount command on the remote machine and turns its outcome into a tool result. The refusals come
// before that command, so a call without a cloud VM or a bucket never starts a mount. A successful
// reply names the mount directory, which the caller passes on as input_dir.
constexpr std::string_view kNoVm =
    "No Brindlex AWS VM is active, so there is nothing to mount S3 on. In Brindlex, choose the 'Cloud VM' tab, "
    "connect your AWS account, and click 'Provision VM'. That VM gets an IAM role for keyless S3 access and "
    "Brindlex routes the connection to it automatically. (The 'SSH server' tab connects to your own server, which "
    "has no S3 access.)";

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// Trimmed, then every "/" at both ends removed.
std::string clean_prefix(std::string_view prefix) {
  // White space goes first, since it would hide the outer slashes: " /raw/2024/ " becomes
  // "raw/2024". Inner slashes stay, and "//" ends up empty.
  std::string_view p = trim_unicode_space(prefix);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

const mcp::RecordDef<MountS3Params>& MountS3Params::def() {
  static const auto d = described_record<MountS3Params>("MountS3Params", {
      {"bucket", &MountS3Params::bucket, mcp::Default::Declared},
      {"prefix", &MountS3Params::prefix, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef mount_s3_bucket_tool = tool<&mount_s3_bucket>("mount_s3_bucket");

ToolSet::Outcome mount_s3_bucket(const ToolSet& tools, const MountS3Params& params) {
  if (auto refused = control_character_refusal({{"bucket", params.bucket.value_or("")}, {"prefix", params.prefix.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const AppConfig settings = co_await load_settings(tools);
  // A saved VM host alone is not enough: the connection type must be "cloud" as well.
  if (settings.connection_type != "cloud" || blank(settings.aws_vm_host))
    co_return mcp::ToolResult::error(std::string(kNoVm));

  // A blank bucket parameter counts as absent and falls back to the bucket in the settings.
  const std::string_view chosen =
      params.bucket && !blank(*params.bucket) ? std::string_view(*params.bucket) : std::string_view(settings.aws_bucket);
  const std::string bucket(trim_unicode_space(chosen));
  if (bucket.empty())
    co_return mcp::ToolResult::error("No S3 bucket specified and none is selected in the Brindlex app.");

  const std::string region = blank(settings.aws_region) ? std::string("us-east-1") : settings.aws_region;
  // Unlike the bucket, an omitted prefix has no fallback in the settings: the whole bucket is
  // mounted.
  const std::string prefix = params.prefix ? clean_prefix(*params.prefix) : std::string();
  // Bucket "data" with prefix "raw" gives "data/raw"; an empty prefix adds no trailing slash.
  const std::string remote_spec = prefix.empty() ? bucket : fmt::format("{}/{}", bucket, prefix);

  auto result = co_await remote::run(settings, s3_mount_command(region, remote_spec));
  // Tested before the error branch, so an unreached result goes to pass_up and isn't worded as an
  // SSH error.
  if (unreached(result)) co_return pass_up(result);
  if (!result) co_return mcp::ToolResult::error(fmt::format("SSH error while mounting S3: {}", result.error().text));
  // The command's output decides success here; its exit status is not consulted.
  if (s3_mount_succeeded(result->output))
    co_return mcp::ToolResult::success(fmt::format(
        "Mounted s3://{} at {} on the VM (read-only, via the VM's IAM role — no keys).\nPass input_dir='{}' to "
        "execute_pipeline to run on this data without downloading it.",
        remote_spec, kS3MountDir, kS3MountDir));
  co_return mcp::ToolResult::error(fmt::format(
      "Failed to mount s3://{}: {}\nChecklist: (1) the VM was provisioned by Brindlex (has the instance role), (2) "
      "rclone + fuse3 are installed, (3) the bucket name and region are correct.",
      remote_spec, trim_unicode_space(result->output)));
}

}  // namespace brindlex
