// build_image and check_build_status against the SSH test host's real Docker engine: real builds
// of Dockerfiles FROM the local alpine image, followed to success and to failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/docker_image_lock.hpp"
#include "tools/build_tools.hpp"
#include "tools/tool_fixture.hpp"
#include "tools/tool_guard.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kFailedTail =
    "\n\nNext steps: Analyze the error above, fix the pipeline code (Dockerfile or Snakefile), then retry "
    "build_image. Only call cleanup_failed if you need to remove the Docker image before rebuilding.";

using test::call;
using test::q;
using test::unique_suffix;

class BuildTools : public test::RemoteToolTest {
 protected:
  BuildTools() : RemoteToolTest("build-tools") {}
  void TearDown() override {
    for (const auto& image : images) host->run_as_user("docker rmi -f " + q(image) + " >/dev/null 2>&1");
  }

  // A pipeline directory holding only a Dockerfile, owned by the test account.
  std::string pipeline(const std::string& name, const std::string& dockerfile) {
    const std::string path = dir + "/pipelines/" + name;
    sh("mkdir -p " + q(path));
    test::write_file(path + "/Dockerfile", dockerfile);
    return path;
  }
  std::string image_name(const std::string& stem) {
    images.push_back("brindlex-h10-" + stem + "-" + unique_suffix() + ":v1");
    return images.back();
  }
  std::string log_path(const std::string& image) { return dir + "/pipelines_output/build_" + image + ".log"; }
  bool image_exists(const std::string& image) {
    return !host->run_as_user("docker images -q " + q(image)).output.empty();
  }

  mcp::ToolResult build(const std::string& pipeline_dir, const std::string& image) {
    return call(build_image(*server, BuildParams{pipeline_dir, image}));
  }
  mcp::ToolResult status(const std::string& image) {
    return call(check_build_status(*server, CheckBuildParams{image}));
  }
  // Polls like the assistant does (faster), bounded so a stuck build fails the test.
  mcp::ToolResult status_when_done(const std::string& image) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      auto answer = status(image);
      if (!answer.text.starts_with("Build in progress...") || std::chrono::steady_clock::now() > deadline)
        return answer;
      std::this_thread::sleep_for(500ms);
    }
  }

  std::vector<std::string> images;
  // The builds go on on the host after build_image answers: no prune may take their layers.
  test::DockerImageLock image_lock{test::DockerImageLock::Mode::Shared};
};

TEST_F(BuildTools, BuildRunsToSuccessAndTheLogIsRemoved) {
  // A blank and a quote in the directory, a tag in the image name.
  const std::string path =
      pipeline("it's a pipe", "FROM alpine\nRUN echo h10-step-one && sleep 20\nRUN echo h10-step-two\n");
  const std::string image = image_name("ok");
  const std::string log = log_path(image);

  auto started = build(path, image);
  ASSERT_FALSE(started.is_error) << started.text;
  const std::regex answer("Docker build started in background \\(PID: ([0-9]+)\\)\\.\nLog: (.*)\nNow call "
                          "check_build_status with image_name='(.*)' every 10 seconds to monitor progress\\.");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(started.text, m, answer)) << started.text;
  EXPECT_EQ(m[2].str(), log);
  EXPECT_EQ(m[3].str(), image);

  // The build sleeps for 20 s, so the first look finds it running even on a loaded machine.
  auto running = status(image);
  EXPECT_FALSE(running.is_error);
  EXPECT_THAT(running.text, StartsWith("Build in progress...\n\nRecent log:\n"));

  auto done = status_when_done(image);
  EXPECT_FALSE(done.is_error) << done.text;
  EXPECT_THAT(done.text, StartsWith("Build completed successfully! Image '" + image + "' is ready.\n\nFinal log:\n"));
  EXPECT_THAT(done.text, HasSubstr("h10-step-two"));
  EXPECT_TRUE(image_exists(image));
  EXPECT_FALSE(fs::exists(log));

  // The log went with the first success answer.
  auto again = status(image);
  EXPECT_FALSE(again.is_error);
  EXPECT_EQ(again.text, "Build completed successfully! Image '" + image + "' is ready.\n\nFinal log:\n");
}

TEST_F(BuildTools, FailingBuildAnswersFailedWithTheLogAndKeepsIt) {
  const std::string path = pipeline("broken", "FROM alpine\nRUN echo h10-about-to-fail && exit 3\n");
  const std::string image = image_name("bad");
  ASSERT_FALSE(build(path, image).is_error);

  auto failed = status_when_done(image);
  EXPECT_TRUE(failed.is_error);
  EXPECT_THAT(failed.text, StartsWith("Build failed.\n\nBuild log:\n"));
  EXPECT_THAT(failed.text, HasSubstr("h10-about-to-fail"));
  EXPECT_THAT(failed.text, EndsWith(kFailedTail));
  EXPECT_FALSE(image_exists(image));
  EXPECT_TRUE(fs::exists(log_path(image)));
}

TEST_F(BuildTools, MissingPipelineDirectoryStartsNothing) {
  const std::string image = image_name("nodir");
  auto started = build(dir + "/pipelines/absent", image);
  EXPECT_FALSE(started.is_error);
  EXPECT_THAT(started.text, StartsWith("Docker build started in background (PID: "));

  // No build, no image, no log anywhere: the failed answer with an empty log.
  std::this_thread::sleep_for(300ms);
  auto failed = status(image);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "Build failed.\n\nBuild log:\n" + std::string(kFailedTail));
  EXPECT_FALSE(fs::exists(log_path(image)));
}

TEST_F(BuildTools, ImageNameIsMatchedLiterally) {
  // A process that looks like a build of "h10Xabc<n>" to ps.
  const std::string other = "h10Xabc" + unique_suffix();
  auto fake = host->run_as_user("nohup bash -c " + q("exec -a 'docker build -t " + other + " .' sleep 30") +
                                " >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(fake.status, 0) << fake.output;
  const std::string pid = std::string(fake.output.substr(0, fake.output.find_first_of("\r\n")));
  std::this_thread::sleep_for(300ms);

  std::string dotted = other;
  dotted[3] = '.';  // "h10.abc...": as a pattern it would match the other build
  auto as_pattern = status(dotted);
  auto itself = status(other);
  host->run_as_user("kill " + pid);
  EXPECT_TRUE(as_pattern.is_error);
  EXPECT_THAT(as_pattern.text, StartsWith("Build failed."));
  EXPECT_FALSE(itself.is_error);
  EXPECT_THAT(itself.text, StartsWith("Build in progress..."));
}

TEST_F(BuildTools, LogFoundBelowThePipelinesDirectoryAndOnlyThatOne) {
  const std::string image = "h10found" + unique_suffix();
  images.push_back(image);
  sh("docker tag alpine " + q(image));
  sh("mkdir -p " + q(dir + "/pipelines/p1"));
  test::write_file(dir + "/pipelines/p1/build_" + image + ".log", "h10 older log\nStep 1/1 done\n");

  // "{image}*" lists the image through Docker's wildcard, but the find must not take another
  // image's log for it (and then remove it).
  auto wildcard = status(image.substr(0, image.size() - 1) + "*");
  EXPECT_FALSE(wildcard.is_error) << wildcard.text;
  EXPECT_THAT(wildcard.text, EndsWith("Final log:\n"));
  EXPECT_TRUE(fs::exists(dir + "/pipelines/p1/build_" + image + ".log"));

  auto done = status(image);
  EXPECT_FALSE(done.is_error) << done.text;
  EXPECT_EQ(done.text,
            "Build completed successfully! Image '" + image + "' is ready.\n\nFinal log:\nh10 older log\nStep 1/1 done");
  EXPECT_FALSE(fs::exists(dir + "/pipelines/p1/build_" + image + ".log"));
}

// An unreachable host is never read as a build that failed.
TEST_F(BuildTools, UnreachableHostGivesNoVerdict) {
  settings.ssh_port = 1;
  ASSERT_TRUE(settings.save().has_value());
  auto started = call(guarded_tool_call("build_image", {}, build_image(*server, BuildParams{dir, "brindlex-h10-x"})));
  EXPECT_TRUE(started.is_error);
  EXPECT_THAT(started.text, StartsWith("Cannot reach the analysis machine: TCP connect failed: "));
  EXPECT_THAT(started.text, HasSubstr("(after 3 attempts)\nCould not start the image build: "));

  auto checked = call(guarded_tool_call("check_build_status", {}, check_build_status(*server, CheckBuildParams{"brindlex-h10-x"})));
  EXPECT_TRUE(checked.is_error);
  EXPECT_THAT(checked.text, HasSubstr("(after 3 attempts)\nCould not check the image build: "));
  EXPECT_THAT(checked.text, Not(HasSubstr("Build failed")));
}

}  // namespace
}  // namespace brindlex
