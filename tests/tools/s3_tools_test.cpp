// mount_s3_bucket against a real sshd whose sessions find stand-ins for sudo, apt-get, fusermount3,
// mountpoint and rclone first on their PATH (there is no S3 or FUSE here). The stand-ins log every
// call and fill the fixed mount point the way a mount would. That sshd is this file's own, so the
// shared test host's PATH stays untouched.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/s3_stand_in.hpp"
#include "core/config.hpp"
#include "tools/s3_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMountPoint = "/home/ubuntu/s3input";

const std::string kNoVm =
    "No Brindlex AWS VM is active, so there is nothing to mount S3 on. In Brindlex, choose the 'Cloud VM' tab, "
    "connect your AWS account, and click 'Provision VM'. That VM gets an IAM role for keyless S3 access and "
    "Brindlex routes the connection to it automatically. (The 'SSH server' tab connects to your own server, which "
    "has no S3 access.)";
const std::string kNoBucket = "No S3 bucket specified and none is selected in the Brindlex app.";
const std::string kChecklist =
    "\nChecklist: (1) the VM was provisioned by Brindlex (has the instance role), (2) rclone + fuse3 are installed, "
    "(3) the bucket name and region are correct.";

using test::call;
using test::q;

using test::MountPointLease;
using test::StandInSshd;

class MountS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &test::TestHost::get();
    settings = host->config(test::AuthKind::Key);
    // "cloud" without the aws provider: the command goes to the configured SSH target as it is.
    settings.connection_type = "cloud";
    settings.cloud_provider = "";
    settings.aws_vm_host = "127.0.0.1";
  }
  mcp::ToolResult mount(std::optional<std::string> bucket, std::optional<std::string> prefix = std::nullopt) {
    EXPECT_TRUE(settings.save().has_value());
    ToolSet server(settings);
    return call(mount_s3_bucket(server, MountS3Params{std::move(bucket), std::move(prefix)}));
  }
  // Every remote step in order, as the stand-ins saw it.
  static std::string expected_calls(const std::string& remote) {
    const bool has_line = test::run_local("grep -qxF user_allow_other /etc/fuse.conf 2>/dev/null").status == 0;
    std::string mp = kMountPoint;
    return std::string("sudo [apt-get] [install] [-y] [-qq] [fuse3]\napt-get [install] [-y] [-qq] [fuse3]\n") +
           (has_line ? "" : "sudo [tee] [-a] [/etc/fuse.conf]\n") + "fusermount3 [-u] [" + mp + "]\nrclone [mount] [" +
           remote + "] [" + mp + "] [--read-only] [--allow-other] [--daemon] [--dir-cache-time] [10s] " +
           "[--vfs-cache-mode] [minimal]\nmountpoint [-q] [" + mp + "]\n";
  }
  static std::string success_text(const std::string& spec) {
    return "Mounted s3://" + spec + " at /home/ubuntu/s3input on the VM (read-only, via the VM's IAM role — no keys).\n"
           "Pass input_dir='/home/ubuntu/s3input' to execute_pipeline to run on this data without downloading it.";
  }

  test::TestHost* host = nullptr;
  test::TempHome home;
  AppConfig settings;
};

TEST_F(MountS3, RefusesWithoutCloudMachineOrBucketBeforeAnyRemoteCommand) {
  // Nothing listens on port 1: a command sent anyway would answer with an SSH error instead.
  settings.ssh_port = 1;
  struct Case {
    std::string connection_type, vm_host, aws_bucket;
    std::optional<std::string> bucket;
    std::string answer;
  };
  const Case cases[] = {
      {"", "127.0.0.1", "b", "b", kNoVm},
      {"ssh", "127.0.0.1", "b", "b", kNoVm},
      {"Cloud", "127.0.0.1", "b", "b", kNoVm},
      {"cloud", "", "b", "b", kNoVm},
      {"cloud", " \t", "b", "b", kNoVm},
      {"cloud", "127.0.0.1", "", std::nullopt, kNoBucket},
      {"cloud", "127.0.0.1", "  ", "", kNoBucket},
      {"cloud", "127.0.0.1", "", " \t ", kNoBucket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("connection_type=" + c.connection_type + " vm=" + c.vm_host + " bucket=" + c.bucket.value_or("<none>"));
    settings.connection_type = c.connection_type;
    settings.aws_vm_host = c.vm_host;
    settings.aws_bucket = c.aws_bucket;
    auto r = mount(c.bucket);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.answer);
  }
}

TEST_F(MountS3, UnreachableHostIsNoAnswer) {
  settings.ssh_port = 1;
  EXPECT_TRUE(settings.save().has_value());
  ToolSet server(settings);
  EXPECT_THAT(test::unreachable_error(mount_s3_bucket(server, MountS3Params{"data-bucket", std::nullopt})),
              HasSubstr("(after 3 attempts)"));
}

TEST_F(MountS3, MountsThenReplacesTheEarlierMount) {
  StandInSshd sshd(*host);
  MountPointLease lease(*host);
  settings.ssh_port = sshd.port();

  // Blanks around the bucket and slashes around the prefix go; an empty region means us-east-1.
  settings.aws_region = "";
  auto first = mount("  data-bucket ", " /runs/2024/ ");
  EXPECT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(first.text, success_text("data-bucket/runs/2024"));
  const std::string first_remote = ":s3,provider=AWS,env_auth=true,region=us-east-1:data-bucket/runs/2024";
  EXPECT_EQ(sshd.calls(), expected_calls(first_remote));
  EXPECT_EQ(test::read_file(std::string(kMountPoint) + "/remote.txt"), first_remote + "\n");
  if (fs::exists(sshd.bin() / "root/etc/fuse.conf")) {
    EXPECT_EQ(test::read_file(sshd.bin() / "root/etc/fuse.conf"), "user_allow_other\n");
  }

  // The app's bucket (with a quote) when none is given; a prefix of slashes and blanks mounts it whole.
  sshd.clear_calls();
  settings.aws_bucket = " o'brien-data ";
  settings.aws_region = "eu-west-1";
  auto second = mount(std::nullopt, " // ");
  EXPECT_FALSE(second.is_error) << second.text;
  EXPECT_EQ(second.text, success_text("o'brien-data"));
  const std::string second_remote = ":s3,provider=AWS,env_auth=true,region=eu-west-1:o'brien-data";
  EXPECT_EQ(sshd.calls(), expected_calls(second_remote));
  // The first mount was taken down (its object gone) before the second came up.
  EXPECT_EQ(test::read_file(std::string(kMountPoint) + "/remote.txt"), second_remote + "\n");
  EXPECT_EQ(host->run_as_user(std::string("ls -A ") + kMountPoint).output, "remote.txt\n");
}

TEST_F(MountS3, FailedMountAnswersWithTheMountLog) {
  StandInSshd sshd(*host);
  MountPointLease lease(*host);
  settings.ssh_port = sshd.port();
  settings.aws_region = "us-west-2";

  auto r = mount("missing-bucket", "x");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "Failed to mount s3://missing-bucket/x: MOUNT_FAIL\nERROR : s3 bucket missing-bucket: couldn't list: "
            "NoSuchBucket: The specified bucket does not exist\nFatal error: failed to mount FUSE fs: daemon exited "
            "with error code 1" +
                kChecklist);
  EXPECT_EQ(sshd.calls(), expected_calls(":s3,provider=AWS,env_auth=true,region=us-west-2:missing-bucket/x"));
}

TEST_F(MountS3, MissingRcloneIsAFailureEvenThoughTheEmptyMountPointLists) {
  StandInSshd sshd(*host);
  MountPointLease lease(*host);
  fs::remove(sshd.bin() / "rclone");
  ASSERT_NE(host->run_as_user("command -v rclone").status, 0) << "a real rclone is installed here";
  settings.ssh_port = sshd.port();

  auto r = mount("data-bucket");
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("Failed to mount s3://data-bucket: MOUNT_FAIL\n"));
  // The shell's own words: bash's, or dash's where /bin/sh runs the commands.
  EXPECT_THAT(r.text, testing::AnyOf(HasSubstr("rclone: command not found"), HasSubstr("rclone: not found")));
  EXPECT_THAT(r.text, testing::EndsWith(kChecklist));
  // The mount point itself was made and lists fine: only the mount check tells the two apart.
  EXPECT_EQ(host->run_as_user(std::string("ls -A ") + kMountPoint).status, 0);
}

}  // namespace
}  // namespace brindlex
