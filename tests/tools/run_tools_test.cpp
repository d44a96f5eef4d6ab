// execute_pipeline and dry_run against the SSH test host's real Docker engine, with the stand-in
// pipeline images (tests/support/pipeline_images.hpp), and on private sshd rows whose sessions
// cannot ask Docker. The launch watch is shortened here (checks at 1, 2 and 4 s) except in the
// ...Slow test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "ssh/pool.hpp"
#include "support/http_stub.hpp"
#include "support/latency_relay.hpp"
#include "support/pipeline_images.hpp"
#include "tools/run_marker.hpp"
#include "tools/tool_guard.hpp"
#include "tools/run_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using test::call;
using test::q;
using test::unique_suffix;

// Docker keeps the binds of a container in no particular order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<std::string> binds(const json& container) {
  return sorted(container["HostConfig"]["Binds"].get<std::vector<std::string>>());
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == ' ')) ++i;
  return s.substr(i);
}

class RunTools : public test::RemoteToolTest {
 protected:
  RunTools() : RemoteToolTest("run-tools") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    settings.pipelines_dir = "pipelines";
    settings.output_dir = "out";
    ASSERT_NO_FATAL_FAILURE(save());
    input = dir + "/input";
    sh("mkdir -p input other pipelines out && printf 'ACGT\\n' > input/sample1.fastq && printf 'ref' > other/ref.fa "
       "&& ln -s " + q(dir + "/other") + " input/ref");
    set_run_watch_schedule_for_testing({1s, 2s, 4s});
  }
  void TearDown() override {
    set_run_watch_schedule_for_testing({});
    for (const auto& c : containers) host->run_as_root("docker rm -f " + q(c) + " >/dev/null 2>&1");
    for (const auto& t : tags) test::remove_image(t);
    // Containers wrote root-owned files into the output.
    host->run_as_root("rm -rf " + q(dir));
  }

  std::string root(const std::string& command) { return trim(host->run_as_root(command).output); }

  // A run name unique to this test; its container is removed afterwards.
  std::string run_name(std::string_view prefix) {
    std::string name = std::string(prefix) + unique_suffix();
    containers.push_back(name + "-run");
    return name;
  }

  // A private tag of a shared image whose pipeline directory (with RO-Crate metadata) exists.
  std::string image_with_pipeline_dir(test::Behaviour behaviour, std::string& pipeline_dir) {
    const std::string tag = "brindlex-h9pipe" + unique_suffix() + ":latest";
    test::tag_pipeline_image(test::pipeline_image(behaviour), tag);
    tags.push_back(tag);
    pipeline_dir = dir + "/pipelines/" + test::pipeline_name_of(tag);
    sh("mkdir -p " + q(pipeline_dir) + " && printf 'rule all:\\n' > " + q(pipeline_dir + "/Snakefile") +
       " && printf 'x: 1\\n' > " + q(pipeline_dir + "/config.yaml") + " && printf '%s' " +
       q(R"({"@graph":[{"@id":"./","name":"H9 Test","isBasedOn":{"@id":"https://example.org/base"}}]})") + " > " +
       q(pipeline_dir + "/ro-crate-metadata.json"));
    return tag;
  }

  mcp::ToolResult execute(const std::string& image, const std::string& run, std::optional<uint32_t> cores = {},
                          std::optional<bool> socket = {}) {
    return call(execute_pipeline(*server, ExecuteParams{image, run, input, cores, socket}));
  }

  std::string out_dir(const std::string& run) const { return dir + "/out/" + run; }
  // What the watch reads: the last 30 lines of the log, trimmed.
  std::string log_tail(const std::string& run) { return root("tail -30 " + q(out_dir(run) + "/pipeline.log")); }
  json inspect(const std::string& container) {
    return json::parse(root("docker inspect " + q(container)), nullptr, false)[0];
  }

  std::string completed_text(const std::string& run) {
    return "Pipeline completed successfully!\nOutput directory: " + out_dir(run) + "\nLog: " + out_dir(run) +
           "/pipeline.log\n\n" + log_tail(run);
  }
  std::string failed_text(const std::string& run, int code = 1, bool started = true) {
    return "Pipeline FAILED early (within 4s): its container " +
           std::string(started ? "exited with code " : "could not start, exit code ") + std::to_string(code) +
           ". Do NOT call cleanup_failed — intermediate results are preserved.\n"
           "Fix the Snakefile and re-run execute_pipeline with the SAME run_name. Snakemake will skip completed "
           "steps automatically.\nContainer: " + run + "-run\nOutput directory: " + out_dir(run) + "\nLog: " +
           out_dir(run) + "/pipeline.log\n\n" + log_tail(run);
  }
  std::string running_text(const std::string& run, const std::string& pid) {
    return "Pipeline is running (no errors in first 4s). PID: " + pid + ", container: '" + run +
           "-run'.\nOutput directory: " + out_dir(run) + "\nLog file: " + out_dir(run) +
           "/pipeline.log\nThe user can check progress anytime (even in a new session) with list_running_pipelines.";
  }

  std::string input;
  std::vector<std::string> containers, tags;
};

TEST_F(RunTools, ExecuteSuccessWritesMarkerAndRunsTheExactContainer) {
  std::string pipeline_dir;
  const std::string image = image_with_pipeline_dir(test::Behaviour::Success, pipeline_dir);
  const std::string run = run_name("ok");
  auto result = execute(image, run, 3);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, completed_text(run));
  EXPECT_THAT(result.text, HasSubstr("2 of 2 steps (100%) done"));

  // The marker: seven keys, compact, sorted, no line break.
  const std::string text = root("cat " + q(out_dir(run) + "/.brindlex-run.json"));
  const std::string raw = host->run_as_root("cat " + q(out_dir(run) + "/.brindlex-run.json")).output;
  EXPECT_EQ(raw.back(), '}');
  json marker = json::parse(text, nullptr, false);
  ASSERT_TRUE(marker.is_object()) << text;
  ASSERT_TRUE(marker["started_at"].is_string());
  const std::string started_at = marker["started_at"];
  EXPECT_TRUE(std::regex_match(started_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << started_at;
  EXPECT_EQ(text, R"({"based_on":"https://example.org/base","container_name":")" + run + R"(-run","image_name":")" +
                      image + R"(","input_dir":")" + input + R"(","pipeline":"H9 Test","run_name":")" + run +
                      R"(","started_at":")" + started_at + R"("})");

  // The container as Docker recorded it: stays stopped, attached (not removed), exact arguments and mounts.
  json c = inspect(run + "-run");
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Config"]["Entrypoint"], json::array({"snakemake"}));
  EXPECT_EQ(c["Config"]["Cmd"], json::array({"--cores", "3", "--rerun-incomplete", "--snakefile", "/pipeline/Snakefile",
                                             "--configfile", "/pipeline/config.yaml"}));
  EXPECT_EQ(c["Config"]["Image"], image);
  EXPECT_EQ(c["Config"]["WorkingDir"], "/output");
  EXPECT_EQ(c["HostConfig"]["AutoRemove"], false);
  EXPECT_EQ(c["State"]["Running"], false);
  EXPECT_EQ(binds(c), sorted(std::vector<std::string>{pipeline_dir + ":/pipeline", input + ":/input:ro",
                                                   dir + "/other:" + dir + "/other:ro", out_dir(run) + ":/output"}));
  // The stand-in copied the input through the mounts, as root.
  EXPECT_EQ(root("cat " + q(out_dir(run) + "/results/sample1.txt")), "ACGT");
}

TEST_F(RunTools, ExecuteWithDockerSocketAddsHostPathsAndEnvironment) {
  std::string pipeline_dir;
  const std::string image = image_with_pipeline_dir(test::Behaviour::Success, pipeline_dir);
  const std::string run = run_name("sock");
  auto result = execute(image, run, std::nullopt, true);
  EXPECT_EQ(result.text, completed_text(run));
  json c = inspect(run + "-run");
  const std::string out = out_dir(run);
  EXPECT_EQ(binds(c),
            sorted(std::vector<std::string>{pipeline_dir + ":/pipeline", "/var/run/docker.sock:/var/run/docker.sock",
                         "/usr/bin/docker:/usr/bin/docker", input + ":" + input + ":ro", out + ":" + out,
                         pipeline_dir + ":" + pipeline_dir, input + ":/input:ro", dir + "/other:" + dir + "/other:ro",
                         out + ":/output"}));
  EXPECT_EQ(c["Config"]["Cmd"][1], "8");  // no cores given
  std::vector<std::string> host_env;
  for (const auto& e : c["Config"]["Env"])
    if (e.get<std::string>().starts_with("HOST_")) host_env.push_back(e);
  EXPECT_THAT(host_env, UnorderedElementsAre("HOST_INPUT_DIR=" + input, "HOST_OUTPUT_DIR=" + out,
                                    "HOST_PIPELINE_DIR=" + pipeline_dir));
}

TEST_F(RunTools, ExecuteWithoutPipelineDirWritesNullMetadata) {
  const std::string image = test::pipeline_image(test::Behaviour::NothingToDo);  // no directory for it here
  const std::string run = run_name("nodir");
  auto result = execute(image, run, 0, true);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text, completed_text(run));
  json marker = json::parse(root("cat " + q(out_dir(run) + "/.brindlex-run.json")));
  EXPECT_TRUE(marker["pipeline"].is_null());
  EXPECT_TRUE(marker["based_on"].is_null());
  EXPECT_EQ(marker.size(), 7u);
  json c = inspect(run + "-run");
  const std::string out = out_dir(run);
  EXPECT_EQ(c["Config"]["Cmd"][1], "0");
  EXPECT_EQ(binds(c),
            sorted(std::vector<std::string>{"/var/run/docker.sock:/var/run/docker.sock", "/usr/bin/docker:/usr/bin/docker",
                         input + ":" + input + ":ro", out + ":" + out, input + ":/input:ro",
                         dir + "/other:" + dir + "/other:ro", out + ":/output"}));
  for (const auto& e : c["Config"]["Env"]) EXPECT_FALSE(e.get<std::string>().starts_with("HOST_PIPELINE_DIR"));
}

// The verdict is the container's exit code, whatever words its log holds: a run that exits non-zero
// with none of Snakemake's error words (a missing input, a full disk) is a failure, one that exits
// 0 has completed, and one whose container Docker created but could not start (an image without
// snakemake: 127, the container left "created") has failed; each is answered at the first check
// that sees it stopped.
TEST_F(RunTools, ExecuteVerdictIsTheContainersExitCode) {
  struct Case {
    std::string name, image;
    int code;  // 0: completed
    std::string in;  // the input folder: the fixture's when empty
  };
  sh("mkdir -p empty-input");
  const std::vector<Case> cases = {{"fail", test::pipeline_image(test::Behaviour::Failure), 1, ""},
                                   {"missing", test::pipeline_image(test::Behaviour::MissingInput), 1, dir + "/empty-input"},
                                   {"quiet3", test::pipeline_exit_image(3), 3, ""},
                                   {"quiet0", test::pipeline_exit_image(0), 0, ""},
                                   {"nostart", "alpine", 127, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = run_name(c.name);
    auto result = call(execute_pipeline(*server, ExecuteParams{c.image, run, c.in.empty() ? input : c.in, {}, {}}));
    EXPECT_EQ(result.is_error, c.code != 0);
    EXPECT_EQ(result.text, c.code == 0 ? completed_text(run) : failed_text(run, c.code, c.name != "nostart"));
    EXPECT_THAT(result.text, Not(HasSubstr("running")));
    EXPECT_EQ(root("docker inspect -f '{{.State.ExitCode}}' " + q(run + "-run")), std::to_string(c.code));
    // The launch's record of its client: its pid, then its exit status (Docker's client exits
    // with the container's code).
    EXPECT_THAT(root("cat " + q(out_dir(run) + "/.brindlex-run.client")),
                testing::MatchesRegex("pid [0-9]+ [0-9]+\nexit " + std::to_string(c.code)));
  }
  EXPECT_THAT(failed_text("x"), HasSubstr("exited with code 1"));
}

// An image Docker does not have (nothing can be pulled here): docker run ends without a container,
// and the answer quotes it.
TEST_F(RunTools, ExecuteWhereDockerCreatesNoContainerSaysTheRunFailed) {
  const std::string run = run_name("noimage");
  auto result = execute("brindlex-no-such-image-" + test::unique_suffix() + ":latest", run);
  EXPECT_TRUE(result.is_error);
  EXPECT_THAT(result.text, StartsWith("The run failed: docker run ended (exit status 125) without creating container '" +
                                      run + "-run'.\nLog: " + out_dir(run) + "/pipeline.log\n\n"));
  EXPECT_THAT(result.text, HasSubstr("brindlex-no-such-image-"));  // Docker's own words
  EXPECT_EQ(root("docker ps -aq --filter name=" + q(run + "-run")), "");
}

// A run killed by docker stop or a re-launch leaves Snakemake's root-owned locks in its output; the
// re-run under the same name would stop at "Directory cannot be locked".
TEST_F(RunTools, ExecuteRemovesTheStaleLocksOfAKilledRun) {
  const std::string run = run_name("locked");
  const std::string locks = out_dir(run) + "/.snakemake/locks";
  sh("mkdir -p " + q(out_dir(run)));  // the account's, as execute_pipeline makes it
  root("mkdir -p " + q(locks) + " && echo /output > " + q(locks + "/0.input.lock") + " && echo /output > " +
       q(locks + "/0.output.lock"));
  auto result = execute(test::pipeline_image(test::Behaviour::Success), run);
  EXPECT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(result.text, completed_text(run));
  EXPECT_EQ(root("ls -A " + q(locks)), "");
  EXPECT_EQ(root("stat -c %U " + q(locks)), "root");  // the directory itself stays
}

TEST_F(RunTools, ExecuteLeavesALinkedLocksDirectoryAlone) {
  // A run's container can put a link where the lock directory is; it must not lead the root
  // clearing elsewhere.
  const std::string run = run_name("linked");
  const std::string victim = dir + "/victim-locks";
  root("mkdir -p " + q(victim + "/locks") + " && touch " + q(victim + "/locks/keep"));
  sh("mkdir -p " + q(out_dir(run)) + " && ln -s " + q(victim) + " " + q(out_dir(run) + "/.snakemake"));
  (void)execute(test::pipeline_image(test::Behaviour::Success), run);
  EXPECT_EQ(root("ls -A " + q(victim + "/locks")), "keep");
}

TEST_F(RunTools, ExecuteStillRunningIsRefusedThenReplacedOnceStopped) {
  const std::string run = run_name("long");
  auto result = execute(test::pipeline_image(test::Behaviour::LongRun), run);
  EXPECT_FALSE(result.is_error);
  const std::string prefix = "Pipeline is running (no errors in first 4s). PID: ";
  ASSERT_THAT(result.text, StartsWith(prefix));
  const std::string pid = result.text.substr(prefix.size(), result.text.find(',') - prefix.size());
  ASSERT_TRUE(std::regex_match(pid, std::regex("[0-9]+"))) << pid;
  EXPECT_EQ(result.text, running_text(run, pid));
  // The PID is the background docker client, still attached to the running container: its
  // arguments are the launch line exactly (ps shows them unquoted).
  EXPECT_EQ(root("ps -ww -o args= -p " + pid),
            "docker run --entrypoint snakemake --name " + run + "-run --label org.brindlex.image=" +
                test::pipeline_image(test::Behaviour::LongRun) + " -v " + input + ":/input:ro -v " + dir +
                "/other:" + dir + "/other:ro -v " + out_dir(run) + ":/output -w /output " +
                test::pipeline_image(test::Behaviour::LongRun) +
                " --cores 8 --rerun-incomplete --snakefile /pipeline/Snakefile --configfile /pipeline/config.yaml");
  EXPECT_EQ(root("docker inspect -f '{{.State.Running}}' " + q(run + "-run")), "true");
  const std::string first_id = root("docker inspect -f '{{.Id}}' " + q(run + "-run"));

  // The same run name again while it runs: refused, the run and its marker untouched.
  const std::string first_marker = root("cat " + q(out_dir(run) + "/.brindlex-run.json"));
  auto refused = execute(test::pipeline_image(test::Behaviour::Success), run);
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "Refused: run '" + run + "' is still running in container '" + run +
                              "-run'. Follow it with check_status (run_name='" + run +
                              "') or list_running_pipelines; to start it again, stop it first with cleanup_failed "
                              "(image_name='" + test::pipeline_image(test::Behaviour::Success) + "', run_name='" + run +
                              "', stop_running=true) or wait until it ends.");
  EXPECT_EQ(root("docker inspect -f '{{.Id}}' " + q(run + "-run")), first_id);
  EXPECT_EQ(root("docker inspect -f '{{.State.Running}}' " + q(run + "-run")), "true");
  EXPECT_EQ(root("cat " + q(out_dir(run) + "/.brindlex-run.json")), first_marker);

  // Once it has stopped, the container is replaced and the marker written again.
  root("docker stop -t 1 " + q(run + "-run"));
  auto again = execute(test::pipeline_image(test::Behaviour::Success), run);
  EXPECT_EQ(again.text, completed_text(run));
  EXPECT_NE(root("docker inspect -f '{{.Id}}' " + q(run + "-run")), first_id);
  const std::string second_marker = root("cat " + q(out_dir(run) + "/.brindlex-run.json"));
  EXPECT_NE(second_marker, first_marker);
  EXPECT_THAT(second_marker, HasSubstr(test::pipeline_image(test::Behaviour::Success)));
}

TEST_F(RunTools, ExecuteRefusesRunNamesDockerWouldNotAccept) {
  for (const std::string bad : {"", "../x", "..", "-x", ".x", "a/b", "a b", "x'y"}) {
    auto result = execute(test::pipeline_image(test::Behaviour::Success), bad);
    EXPECT_TRUE(result.is_error) << bad;
    EXPECT_EQ(result.text, "Invalid run_name '" + bad +
                               "': it must start with a letter or digit and hold only letters, digits, '_', '.' "
                               "and '-'");
  }
  EXPECT_EQ(root("ls -A " + q(dir + "/out")), "");  // nothing was created
  EXPECT_EQ(root("ls -A " + q(dir)), "input\nother\nout\npipelines");
}

// An image name is no option: one that begins with "-" is refused before anything runs.
TEST_F(RunTools, OptionLikeImageNamesAreRefused) {
  for (const std::string image : {"-rf", "--help", "-"}) {
    SCOPED_TRACE(image);
    const std::string expected =
        "Refused: image_name \"" + image + "\" begins with \"-\", which a command would read as an option";
    const std::string run = run_name("opt");
    auto executed = execute(image, run);
    EXPECT_TRUE(executed.is_error);
    EXPECT_EQ(executed.text, expected);
    auto planned = call(dry_run(*server, DryRunParams{image, input, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(planned.is_error);
    EXPECT_EQ(planned.text, expected);
    EXPECT_EQ(root("docker ps -aq --filter name=" + q(run + "-run")), "");
  }
  EXPECT_EQ(root("ls -A " + q(dir + "/out")), "");
}

// The link goes during the watch, once the launch was seen: the run goes on, and the answer says
// it was started, names it and check_status, never that the machine could not be reached alone.
TEST_F(RunTools, ExecuteLinkLostDuringTheWatchSaysTheRunWasStarted) {
  test::LatencyRelay relay;
  settings.ssh_port = relay.start(host->port(), std::chrono::milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(save());
  const std::string run = run_name("cut");
  // The first check's report comes once the container was seen running: the link goes there, and
  // no new one can be made.
  int reports = 0;
  mcp::Progress progress(json(1), [&](nlohmann::ordered_json) -> boost::asio::awaitable<void> {
    ++reports;
    relay.stop();
    co_return;
  });
  auto result =
      call(execute_pipeline(*server, ExecuteParams{test::pipeline_image(test::Behaviour::LongRun), run, input, {}, {}},
                            progress));
  EXPECT_EQ(reports, 1);
  EXPECT_FALSE(result.is_error);
  EXPECT_THAT(result.text, StartsWith("Pipeline started in container '" + run +
                                      "-run', but the connection to the analysis machine was lost while watching it: "));
  EXPECT_THAT(result.text, testing::EndsWith("\nThe run may still be running there. Follow it with check_status "
                                             "(run_name='" + run + "') once the machine can be reached again.\n"
                                             "Output directory: " + out_dir(run) + "\nLog file: " + out_dir(run) +
                                             "/pipeline.log"));
  EXPECT_THAT(result.text, Not(HasSubstr("Cannot reach")));
  EXPECT_EQ(root("docker inspect -f '{{.State.Running}}' " + q(run + "-run")), "true");
}

// The link goes while the launch waits for Docker to create the container (held here pulling from
// a registry that does not answer): whether the run started is not known, and the answer says so.
TEST_F(RunTools, ExecuteLinkLostDuringTheLaunchSaysTheRunMayBeGoingOn) {
  test::HttpStub registry([](const test::StubRequest&) {
    auto held = test::StubResponse::text(503, "held");
    held.delay = std::chrono::seconds(60);
    return held;
  });
  test::LatencyRelay relay;
  settings.ssh_port = relay.start(host->port(), std::chrono::milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(save());
  const std::string run = run_name("cutlaunch");
  const std::string image = "127.0.0.1:" + std::to_string(registry.port()) + "/brindlex-held:latest";
  std::optional<mcp::ToolResult> result;
  std::thread caller([&] { result = call(execute_pipeline(*server, ExecuteParams{image, run, input, {}, {}})); });
  // Docker asks the registry once the launch's client runs.
  for (int i = 0; i < 1200 && registry.request_count() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GT(registry.request_count(), 0u);
  relay.stop();
  caller.join();
  registry.stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is_error);
  EXPECT_THAT(result->text, StartsWith("The connection to the analysis machine was lost while run '" + run +
                                       "' was being launched: "));
  EXPECT_THAT(result->text, testing::EndsWith("\nWhether its container '" + run +
                                              "-run' was created is not known: the run may be going on there. Follow "
                                              "it with check_status (run_name='" + run +
                                              "') once the machine can be reached again."));
}

TEST_F(RunTools, UnreachableHostIsNoAnswer) {
  settings.ssh_port = 1;  // nothing listens there
  ASSERT_TRUE(settings.save().has_value());
  auto expected = ssh::exec(settings, "true");
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(test::unreachable_error(execute_pipeline(*server, ExecuteParams{"img", run_name("ssh"), input, {}, {}})),
            expected.error());
  EXPECT_EQ(test::unreachable_error(dry_run(*server, DryRunParams{"img", input, std::nullopt, std::nullopt, std::nullopt})),
            expected.error());
}

// A value that cannot be quoted, met half-way (an output folder from the settings holding a line
// feed): the commands before it ran, the one holding it is refused before it runs, and the tool
// stops there and hands the refusal up to the boundary: no container, no folder, nothing more.
TEST_F(RunTools, UnquotableValueHalfWayStopsTheRun) {
  settings.output_dir = "out\nx";
  ASSERT_NO_FATAL_FAILURE(save());
  const std::string name = run_name("nl");
  auto answer = test::run_to_end(guarded_tool_call(
      "execute_pipeline", json{{"run_name", name}},
      execute_pipeline(*server, ExecuteParams{test::pipeline_image(test::Behaviour::Success), name, input, {}, {}})));
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_error);
  EXPECT_THAT(answer->text, StartsWith("Refused: a value \"" + dir + "/out\\nx/"));
  EXPECT_THAT(answer->text, HasSubstr("holds a line feed, carriage return or NUL character, which no remote path or "
                                      "name may hold"));
  EXPECT_EQ(root("docker ps -aq --filter name=" + q(name + "-run")), "");
  EXPECT_EQ(root("ls -A " + q(dir)), "input\nother\nout\npipelines");
}

// ---- dry_run ----

TEST_F(RunTools, DryRunAnswersThePlanAndClearsOnlyItsScratchDirectory) {
  std::string pipeline_dir;
  const std::string image = image_with_pipeline_dir(test::Behaviour::Success, pipeline_dir);
  const std::string legacy = dir + "/out/.dry_run_tmp";
  // A link planted where a fixed scratch name would be, pointing at a root-owned directory
  // outside the workspace, which must keep its content.
  const std::string victim = dir + "/victim";
  host->run_as_root("mkdir -p " + q(victim) + " && touch " + q(victim + "/keep") + " && ln -s " + q(victim) + " " +
                    q(legacy));
  struct Case {
    std::optional<std::string> output_dir;
    std::string used;  // empty: a scratch directory of the call's own
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {dir + "/mine", dir + "/mine"},
      {legacy + "/", legacy + "/"},  // named: used as given, never cleared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output_dir.value_or("(none)"));
    host->run_as_root("rm -rf " + q(dir + "/mine") + " " + q(victim + "/.snakemake"));
    auto result = call(dry_run(*server, DryRunParams{image, input, c.output_dir, 2, std::nullopt}));
    EXPECT_FALSE(result.is_error);
    EXPECT_THAT(result.text, StartsWith("Building DAG of jobs...\nJob stats:"));
    EXPECT_THAT(result.text, HasSubstr("rule align:\n    input: /input/sample1.fastq"));
    EXPECT_THAT(result.text, HasSubstr("\ncat /input/sample1.fastq > results/sample1.txt\n"));
    EXPECT_THAT(result.text, testing::EndsWith(
                                 "This was a dry-run (flag -n). The order of jobs does not reflect the order of "
                                 "execution."));
    // Snakemake's root-owned bookkeeping stays where it was asked for; a scratch directory is gone.
    if (!c.used.empty()) EXPECT_THAT(root("ls -A " + q(c.used)), StartsWith(".snakemake"));
    EXPECT_EQ(root("ls -A " + q(dir + "/out")), ".dry_run_tmp");
    EXPECT_EQ(root("test -e " + q(victim + "/keep") + " && echo kept"), "kept");
  }
}

TEST_F(RunTools, DryRunScratchPieces) {
  EXPECT_TRUE(is_scratch_of("/o/.dry_run_tmp.Ab12Cd34Ef", "/o"));
  for (std::string bad : {"/o/.dry_run_tmp.", "/o/.dry_run_tmp", "/x/.dry_run_tmp.ab", "/o/.dry_run_tmp.a/b",
                          "/o/.dry_run_tmp.a\nb", "mktemp: failed"})
    EXPECT_FALSE(is_scratch_of(bad, "/o")) << bad;
  // The clearing runs only on a real directory directly inside the base: a link is left alone.
  const std::string base = dir + "/out";
  host->run_as_root("mkdir -p " + q(dir + "/victim2") + " && touch " + q(dir + "/victim2/keep") + " && ln -s " +
                    q(dir + "/victim2") + " " + q(base + "/.dry_run_tmp.linked"));
  EXPECT_NE(host->run_as_user(clear_scratch_command(base + "/.dry_run_tmp.linked", base)).status, 0);
  EXPECT_EQ(root("ls -A " + q(dir + "/victim2")), "keep");
  root("rm -f " + q(base + "/.dry_run_tmp.linked"));
}

TEST_F(RunTools, DryRunSnakefileErrorSetsTheErrorFlag) {
  const std::string image = test::pipeline_image(test::Behaviour::SnakefileError);
  auto result = call(dry_run(*server, DryRunParams{image, input, std::nullopt, std::nullopt, true}));
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text,
            "SyntaxError in file /pipeline/Snakefile, line 3:\ninvalid syntax. Perhaps you forgot a comma?:\nrule align");
}

// The real watch: checks at 10, 25 and 45 s, and a run that goes on is answered before 50 s
// (clients give up at 60 s).
TEST_F(RunTools, ExecuteRealWatchScheduleSlow) {
  set_run_watch_schedule_for_testing({});
  EXPECT_THAT(run_watch_schedule(), ElementsAre(10s, 25s, 45s));
  const std::string run = run_name("slow");
  const auto started = std::chrono::steady_clock::now();
  auto result = execute(test::pipeline_image(test::Behaviour::LongRun), run);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result.is_error);
  EXPECT_THAT(result.text, StartsWith("Pipeline is running (no errors in first 45s). PID: "));
  EXPECT_GE(took, 45s);
  EXPECT_LT(took, 50s);
}

}  // namespace
}  // namespace brindlex
