// The run tools where Docker cannot be asked (no `docker` on PATH, its daemon down, its socket
// without permission) and where the host has no `tail`: private sshd rows of the test host
// (tests/tools/docker_rows.hpp), the shared engine untouched. Every answer says what stood in the
// way in Docker's own words, and none calls a run running, stopped or cleaned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/pipeline_images.hpp"
#include "tools/cleanup_tools.hpp"
#include "tools/docker_rows.hpp"
#include "tools/run_marker.hpp"
#include "tools/run_tools.hpp"
#include "tools/status_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using test::call;
using test::q;

class DockerReach : public test::RemoteToolTest {
 protected:
  DockerReach() : RemoteToolTest("docker-reach") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    settings.pipelines_dir = "pipelines";
    settings.output_dir = "out";
    sh("mkdir -p input pipelines out && printf 'ACGT\\n' > input/sample1.fastq");
    rows.emplace(*host, dir);
    set_run_watch_schedule_for_testing({1s, 2s, 4s});
  }
  void TearDown() override {
    set_run_watch_schedule_for_testing({});
    rows.reset();
    for (const auto& run : runs) host->run_as_root("docker rm -f " + q(run + "-run") + " >/dev/null 2>&1");
    host->run_as_root("rm -rf " + q(dir));
  }
  void use(const test::SshServer& sshd) {
    settings.ssh_port = sshd.port();
    ASSERT_NO_FATAL_FAILURE(save());
  }
  std::string run_name(std::string_view stem) {
    runs.push_back(std::string(stem) + test::unique_suffix());
    return runs.back();
  }
  std::string out(const std::string& run) const { return dir + "/out/" + run; }

  std::optional<test::HostRows> rows;
  std::vector<std::string> runs;
};

TEST_F(DockerReach, WhereDockerCannotBeAskedEveryAnswerSaysSo) {
  const std::string image = test::pipeline_image(test::Behaviour::Success);
  for (const auto& row : rows->dockerless()) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(use(*row.sshd));
    const std::string unreachable = "Docker is not reachable on the analysis machine: ";

    const std::string run = run_name("unreach");
    auto launched = call(execute_pipeline(*server, ExecuteParams{image, run, dir + "/input", {}, {}}));
    EXPECT_TRUE(launched.is_error);
    EXPECT_THAT(launched.text, StartsWith(unreachable));
    EXPECT_THAT(launched.text, HasSubstr(row.words));
    EXPECT_THAT(launched.text, HasSubstr("No run was started."));
    EXPECT_THAT(launched.text, Not(HasSubstr("Pipeline is running")));
    EXPECT_FALSE(host->container_exists(run + "-run"));

    // A run the list knows from its marker: its state is not known, and not "stopped".
    sh("mkdir -p " + q(out(run)) + " && printf '%s' " +
       q(run_marker_text({run, image, std::nullopt, std::nullopt, run + "-run", dir + "/input",
                          "2026-12-15T05:00:00+00:00"})) +
       " > " + q(run_marker_path(out(run))));
    auto status = call(check_status(*server, StatusParams{run}));
    EXPECT_THAT(status.text, StartsWith("Status: UNKNOWN (" + unreachable));
    EXPECT_THAT(status.text, HasSubstr(row.words));
    auto listed = call(list_running_pipelines(*server));
    EXPECT_THAT(listed.text, StartsWith("Docker could not be asked for the runs' containers (docker ps "));
    EXPECT_THAT(listed.text, HasSubstr("- " + run + " [UNKNOWN (Docker could not be asked)]"));
    EXPECT_THAT(listed.text, Not(HasSubstr("STOPPED")));
    if (row.name != "no docker") EXPECT_THAT(listed.text, HasSubstr(row.words));

    // A run whose outcome was saved: the record answers, as in the list, without Docker.
    const std::string ended = run_name("saved");
    sh("mkdir -p " + q(out(ended)) + " && printf '%s' " +
       q(R"({"run_name":")" + ended + R"(","termination_reason":"FAILED","exit_code":"3","oom_killed":false,)"
         R"("finished_at":"2026-12-15T05:01:00Z"})") +
       " > " + q(run_marker_path(out(ended))));
    auto saved = call(check_status(*server, StatusParams{ended}));
    EXPECT_THAT(saved.text, StartsWith("Status: FAILED (from saved metadata)\nExit code: 3\n")) << row.name;
    EXPECT_THAT(call(list_running_pipelines(*server)).text, HasSubstr("- " + ended + " [FAILED"));

    auto cleaned = call(cleanup_failed(*server, CleanupFailedParams{image, run, false, true}));
    EXPECT_THAT(cleaned.text, StartsWith(unreachable));
    EXPECT_THAT(cleaned.text, HasSubstr("No container or image was stopped, removed or pruned."));
    EXPECT_THAT(cleaned.text, Not(HasSubstr("Pruned")));
    EXPECT_THAT(cleaned.text, Not(HasSubstr("Removed")));
    // Its output is kept too: nothing says that no container of the image still writes to it.
    auto kept = call(cleanup_failed(*server, CleanupFailedParams{image, run, true, true}));
    EXPECT_THAT(kept.text, HasSubstr("Output directory kept: Docker could not be asked whether a container of image '" +
                                     image + "' still writes to it: " + out(run)));
    EXPECT_THAT(kept.text, Not(HasSubstr("Removed")));
    sh("test -f " + q(run_marker_path(out(run))));

    sh("mkdir -p pipelines/gone");
    auto deleted = call(delete_pipeline(*server, DeletePipelineParams{dir + "/pipelines/gone", image}));
    EXPECT_THAT(deleted.text, StartsWith(unreachable));
    EXPECT_THAT(deleted.text, HasSubstr("were not stopped or removed"));
    EXPECT_THAT(deleted.text, Not(HasSubstr("Stopped and removed")));
    EXPECT_THAT(deleted.text, HasSubstr("Removed pipeline directory: " + dir + "/pipelines/gone"));
  }
}

// Where only Docker's image commands fail, the clean-up says which step failed and why, and keeps
// the image's line.
TEST_F(DockerReach, CleanupSaysWhatCouldNotBeDone) {
  ASSERT_NO_FATAL_FAILURE(use(rows->imageless()));
  const std::string image = "brindlex-never-" + test::unique_suffix() + ":latest";
  auto cleaned = call(cleanup_failed(*server, CleanupFailedParams{image, run_name("imageless"), false, true}));
  EXPECT_FALSE(cleaned.is_error);
  EXPECT_THAT(cleaned.text, HasSubstr("\nCould not list Docker images for " + image + ": Cannot connect to the Docker daemon"));
  EXPECT_THAT(cleaned.text, HasSubstr("\nCould not prune dangling images: Cannot connect to the Docker daemon"));
  EXPECT_THAT(cleaned.text, Not(HasSubstr("Pruned")));
}

// Without `tail` the log cannot be read: said so, and the run is not called stopped.
TEST_F(DockerReach, AHostWithoutTailNamesIt) {
  ASSERT_NO_FATAL_FAILURE(use(rows->no_tail()));
  const std::string run = run_name("notail");
  auto launched = call(execute_pipeline(*server, ExecuteParams{test::pipeline_exit_image(3), run, dir + "/input", {}, {}}));
  EXPECT_TRUE(launched.is_error);
  host->run_as_root("docker rm -f " + q(run + "-run") + " >/dev/null 2>&1");  // its outcome is only in the log now
  auto listed = call(list_running_pipelines(*server));
  EXPECT_THAT(listed.text, HasSubstr("- " + run + " [UNKNOWN (log not read)]"));
  EXPECT_THAT(listed.text, HasSubstr("Log: (log not read: the analysis machine has no `tail` command)"));
  EXPECT_THAT(listed.text, Not(HasSubstr("(no log)")));
  auto status = call(check_status(*server, StatusParams{run}));
  EXPECT_THAT(status.text, HasSubstr("(log not read: the analysis machine has no `tail` command)"));
}

}  // namespace
}  // namespace brindlex
