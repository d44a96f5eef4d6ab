/*
 * Checks how a ToolSet arrives at the settings it works with: the saved configuration, the cloud
 * override laid over it, and the output directory built from the result. The SSH host, port, user,
 * login and repo path in ssh_config differ from what the override puts in, so each expectation
 * shows which side a value came from. The first test goes through a file saved under a temporary
 * home, while the next two call static functions on a config held in memory.
 */
#include "tools/tool_set.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace brindlex {
namespace {

AppConfig ssh_config() {
  AppConfig c;
  c.ssh_host = "10.0.0.5";
  c.ssh_port = 2222;
  c.ssh_user = "me";
  c.ssh_auth = SshAuth::password("pw");
  c.repo_path = "/data/ws";
  c.output_dir = "pipelines_output";
  c.aws_vm_key_path = "/keys/vm.pem";
  return c;
}

TEST(ToolSetConfig, CloudOverrideNeedsExactlyCloudAndAws) {
  test::TempHome home;
  AppConfig c = ssh_config();
  c.connection_type = "cloud";
  c.cloud_provider = "aws";
  c.aws_vm_host = "203.0.113.7";
  ASSERT_TRUE(c.save().has_value());
  // Built from an empty config, so the values seen below can only have come from the saved file.
  ToolSet server{AppConfig{}};
  AppConfig seen = server.config();
  EXPECT_EQ(seen.ssh_host, "203.0.113.7");
  EXPECT_EQ(seen.ssh_port, 22);
  EXPECT_EQ(seen.ssh_user, "ubuntu");
  EXPECT_EQ(seen.ssh_auth, SshAuth::key("/keys/vm.pem"));
  EXPECT_EQ(seen.repo_path, "/home/ubuntu/brindlex");
  EXPECT_EQ(server.resolve_output_dir("run1"), "/home/ubuntu/brindlex/pipelines_output/run1");

  // Read afresh on every call, never written back.
  c.connection_type = "Cloud";
  ASSERT_TRUE(c.save().has_value());
  EXPECT_EQ(server.config().ssh_host, "10.0.0.5");
  EXPECT_EQ(AppConfig::load().aws_vm_host, "203.0.113.7");
}

TEST(ToolSetConfig, OverrideCases) {
  AppConfig c = ssh_config();
  c.connection_type = "cloud";
  c.cloud_provider = "AWS";
  EXPECT_EQ(ToolSet::apply_cloud_override(c), c);

  c.cloud_provider = "aws";
  c.aws_vm_host = " \t ";
  AppConfig blank = ToolSet::apply_cloud_override(c);
  AppConfig expected = c;
  // A host made of blanks empties ssh_host and changes nothing else: port 2222, user and repo path
  // stay.
  expected.ssh_host = "";
  EXPECT_EQ(blank, expected);

  c.aws_vm_host = " 203.0.113.7 ";  // kept as stored
  EXPECT_EQ(ToolSet::apply_cloud_override(c).ssh_host, " 203.0.113.7 ");
}

TEST(ToolSetConfig, OutputDirectory) {
  struct Row {
    const char* repo;
    const char* out;
    const char* expected;
  };
  for (auto row : {Row{"/data/ws/", "out//", "/data/ws/out/r"}, Row{"/data/ws", "/abs/out", "/abs/out/r"},
                   Row{"", "", "/r"}, Row{"", "///", "/r"}}) {
    AppConfig c;
    c.repo_path = row.repo;
    c.output_dir = row.out;
    EXPECT_EQ(ToolSet::output_dir_for(c, "r"), row.expected) << row.repo << " " << row.out;
  }
}

TEST(ToolSet, KeepsTheRegistryAddressItWasBuiltWith) {
  AppConfig c;
  c.registry_url = "http://127.0.0.1:9/";
  ToolSet server{c};
  EXPECT_EQ(server.registry().base_url(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace brindlex
