// get_workspace_info with the settings in a temporary HOME and a GitHub stand-in answering /user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/http_stub.hpp"
#include "support/temp_home.hpp"
#include "core/config.hpp"
#include "tools/github.hpp"
#include "tools/tool_fixture.hpp"
#include "tools/workspace_tools.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;

// Both full-text tests expect this same ending, whatever the settings are. Its `(not connected)`
// repeats the wording of the GitHub line, so the two have to change together.
constexpr const char* kRules =
    "When creating pipelines, save files under the Pipelines directory.\n"
    "When preparing input data, use prepare_input to download from a URL or symlink a server path into the Input "
    "directory. Pass the returned path as input_dir to dry_run or execute_pipeline.\n"
    "When executing pipelines, outputs are automatically stored under the Output directory.\n"
    "To view result files, use list_files and read_file directly on the output path.\n"
    "To remove input files, use remove_input.\n"
    "When generating ro-crate-metadata.json, use the GitHub login above as the default `#author.name`. If GitHub is "
    "(not connected), leave the author empty for now — validate_pipeline will auto-fill it once the user connects "
    "GitHub from the Brindlex app.";

// Runs get_workspace_info on settings saved under a temporary home, with GitHub's API bases
// pointed at a local stub. The bases are set through a free function, so the destructor sets them
// again for whatever test follows.
class WorkspaceInfo : public ::testing::Test {
 protected:
  WorkspaceInfo() {
    // Only /user with this one token yields a login. Another path, another token or a missing
    // header gets 401, so a wrongly built request shows up as `(not connected)` in the text.
    stub.set_handler([](const test::StubRequest& r) {
      if (r.path() == "/user" && r.header("Authorization") == "Bearer good-token")
        return test::StubResponse::json(200, R"({"login":"labuser"})");
      return test::StubResponse::json(401, R"({"message":"Bad credentials"})");
    });
    set_github_bases_for_testing(stub.base_url(), stub.base_url());
  }
  ~WorkspaceInfo() override { set_github_bases_for_testing("", ""); }

  mcp::ToolResult info(const AppConfig& settings) {
    // Saving comes first because a ToolSet reads its configuration from the file on every call;
    // settings passed to the constructor alone would not show in the answer.
    EXPECT_TRUE(settings.save().has_value());
    ToolSet server(settings);
    auto answer = test::call(get_workspace_info(server));
    EXPECT_FALSE(answer.is_error);
    return answer;
  }

  test::TempHome home;
  test::HttpStub stub;
};

TEST_F(WorkspaceInfo, DefaultSettings) {
  // With no base path the folder names stand alone. `@:22` is the empty user and host around their
  // separators, and without a host there is no SSH destination line.
  EXPECT_EQ(info(AppConfig{}).text, std::string("Workspace Configuration:\n"
                                                "- Base path (repo_path): (not set)\n"
                                                "- Pipelines directory: pipelines\n"
                                                "- Input directory: pipelines_input\n"
                                                "- Output directory: pipelines_output\n"
                                                "- SSH: @:22\n"
                                                "- GitHub: (not connected)\n"
                                                "- Upload mode: single repo (brindlex-hub)\n"
                                                "\n") +
                                        kRules);
  EXPECT_EQ(stub.request_count(), 0u);  // no token, no request
}

TEST_F(WorkspaceInfo, ConfiguredWorkspaceWithGithubLogin) {
  AppConfig s;
  // The base path is shown as typed, with its slash, but joined with a single one: `/home/u/ws/`
  // and `pipelines` give `/home/u/ws/pipelines`. The input folder is absolute and so ignores the
  // base path.
  s.repo_path = "/home/u/ws/";
  s.input_dir = "/data/in";
  s.ssh_user = "alice";
  s.ssh_host = "lab.example";
  s.ssh_port = 2222;
  s.github_token = "good-token";
  s.per_pipeline_repo = true;
  EXPECT_EQ(info(s).text, std::string("Workspace Configuration:\n"
                                      "- Base path (repo_path): /home/u/ws/\n"
                                      "- Pipelines directory: /home/u/ws/pipelines\n"
                                      "- Input directory: /data/in\n"
                                      "- Output directory: /home/u/ws/pipelines_output\n"
                                      "- SSH: alice@lab.example:2222\n"
                                      "- SSH destination: lab.example → lab.example:2222 as alice\n"
                                      "- GitHub: labuser\n"
                                      "- Upload mode: per-pipeline repo (ask user for repo name when uploading)\n"
                                      "\n") +
                              kRules);
  auto reqs = stub.requests();
  // Must hold before reqs[0] is read, and shows that the login is looked up once per call.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/user");
  EXPECT_EQ(reqs[0].header("User-Agent"), "brindlex-desktop");
}

TEST_F(WorkspaceInfo, RejectedTokenAndCloudMachine) {
  AppConfig s;
  s.github_token = "revoked";
  s.github_repo = "my-hub";
  s.connection_type = "cloud";
  s.cloud_provider = "aws";
  s.aws_vm_host = "203.0.113.9";
  auto text = info(s).text;
  EXPECT_THAT(text, HasSubstr("- GitHub: (not connected)\n"));
  EXPECT_THAT(text, HasSubstr("- Upload mode: single repo (my-hub)\n"));
  EXPECT_THAT(text, HasSubstr("- SSH: ubuntu@203.0.113.9:22\n"));
  EXPECT_THAT(text, HasSubstr("- Base path (repo_path): /home/ubuntu/brindlex\n"));
  EXPECT_THAT(text, HasSubstr("- Pipelines directory: /home/ubuntu/brindlex/pipelines\n"));
  // The text is the same as with no token at all; the single request shows that this token was
  // tried and turned down.
  EXPECT_EQ(stub.request_count(), 1u);

  // Without a machine address only the host is emptied. The user is not replaced either, which is
  // why the line reads `@:22` and not `ubuntu@:22`.
  s.aws_vm_host.clear();
  EXPECT_THAT(info(s).text, HasSubstr("- SSH: @:22\n"));
}

// The alias the user typed, as their ~/.ssh/config resolves it.
TEST_F(WorkspaceInfo, ShowsWhereTheSshConfigurationLeads) {
  AppConfig s;
  s.ssh_host = "lab";
  // HOME already points at the temporary home here, so the real SSH configuration of whoever runs
  // the tests is neither read nor overwritten.
  const auto home = std::filesystem::path(std::getenv("HOME"));
  test::write_file(home / ".ssh" / "config",
                   "Host lab\n  HostName 10.1.2.3\n  Port 2222\n  User alice\n  ProxyJump bastion.example.org\n");
  // The first line shows the stored settings, with no user and port 22; the second shows what the
  // configuration makes of the alias, including the jump host.
  EXPECT_THAT(info(s).text, HasSubstr("- SSH: @lab:22\n- SSH destination: lab → 10.1.2.3:2222 as alice, through "
                                      "bastion.example.org\n"));
  // An unknown keyword makes the configuration unreadable, but the tool still answers: info()
  // expects no error, and the reason appears inside the destination line.
  test::write_file(home / ".ssh" / "config", "Host lab\n  Bogus yes\n");
  EXPECT_THAT(info(s).text, HasSubstr("- SSH destination: lab (not resolved: the SSH configuration could not be read: "));
}

}  // namespace
}  // namespace brindlex
