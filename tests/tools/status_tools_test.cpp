// check_status and list_running_pipelines against the SSH test host's real Docker engine. The run
// containers are started here as execute_pipeline starts them: named "{run}-run", writing
// pipeline.log into the run's output directory, with the run marker beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tools/docker_forms.hpp"
#include "tools/run_marker.hpp"
#include "tools/run_scan.hpp"
#include "tools/status_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using test::call;
using test::q;

class StatusTools : public test::RemoteToolTest {
 protected:
  StatusTools() : RemoteToolTest("status-tools") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    base = dir + "/pipelines_output";
    tag = test::unique_suffix();
  }
  void TearDown() override {
    for (const auto& run : runs) host->run_as_user("docker rm -f " + q(run + "-run") + " >/dev/null 2>&1");
  }

  std::string run_name(const std::string& stem) {
    runs.push_back("h10-" + stem + "-" + tag);
    return runs.back();
  }
  std::string out(const std::string& run) { return base + "/" + run; }
  std::string sh_out(const std::string& command) {
    auto r = host->run_as_user(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
    return r.output;
  }
  // The marker execute_pipeline writes before it starts the container.
  std::string start_marker(const std::string& run, std::optional<std::string> started = "2026-12-15T05:00:00+00:00") {
    RunMarkerStart m{run, "brindlex-h10:latest", "h10 pipe", std::nullopt, run + "-run", dir + "/in",
                     started.value_or("")};
    std::string text = run_marker_text(m);
    if (!started) {
      auto object = json::parse(text);
      object.erase("started_at");
      text = object.dump();
    }
    put(out(run) + "/.brindlex-run.json", text);
    return text;
  }
  void put(const std::string& path, const std::string& content) {
    sh("mkdir -p " + q(fs::path(path).parent_path().string()));
    test::write_file(path, content);
  }
  // The run's container, as the launch starts it: its own user, the output directory at /output.
  void start_container(const std::string& run, const std::string& script, const std::string& extra = "") {
    sh("mkdir -p " + q(out(run)));
    sh("docker run -d --name " + q(run + "-run") + " --user \"$(id -u):$(id -g)\" " + extra + " -v " +
       q(out(run) + ":/output") + " alpine sh -c " + q(script) + " >/dev/null");
  }
  void wait_container(const std::string& run) { sh("docker wait " + q(run + "-run") + " >/dev/null"); }
  std::string finished_at(const std::string& run) {
    return sh_out("docker inspect -f '{{.State.FinishedAt}}' " + q(run + "-run"));
  }

  mcp::ToolResult status(const std::string& run) { return call(check_status(*server, StatusParams{run})); }
  std::string stopped_answer(const std::string& run, const std::string& reason, const std::string& finished,
                             const std::string& log) {
    return "Status: " + reason + "\nContainer: " + run + "-run (removed after inspection)\nOutput: " + out(run) +
           "\nFinished at: " + finished + "\nLog (" + out(run) + "/pipeline.log):\n" + log;
  }
  // The answer that leaves the container as it is (or finds none).
  std::string plain_answer(const std::string& run, const std::string& status_line, const std::string& log) {
    return status_line + "\nContainer: " + run + "-run\nOutput: " + out(run) + "\nLog (" + out(run) +
           "/pipeline.log):\n" + log;
  }

  std::string base, tag;
  std::vector<std::string> runs;
};

// docker inspect's state, as Docker 20.10 and Podman 4.3 print it for kContainerStateTemplate.
TEST(ContainerState, EveryStateHasItsPhase) {
  using enum ContainerPhase;
  struct Case {
    std::string output;
    ContainerPhase phase;
    std::string exit_code, error;
    bool oom = false;
  };
  const std::string never = "0001-01-01T00:00:00Z";
  const std::string no_file = "failed to create shim task: OCI runtime create failed: runc create failed: unable to "
                              "start container process: exec: \"snakemake\": executable file not found in $PATH: unknown";
  const std::vector<Case> cases = {
      {"running|true|0|false|" + never + "|", running, "0", ""},
      // Docker's paused and restarting containers are running ones.
      {"paused|true|0|false|" + never + "|", running, "0", ""},
      {"restarting|true|1|false|2026-12-17T20:46:54.1Z|", running, "1", ""},
      // Created and not started yet; Podman's start that failed looks the same.
      {"created|false|0|false|" + never + "|", pending, "0", ""},
      {"created|false|0|false|0001-01-01 00:00:00 +0000 UTC|", pending, "0", ""},
      {"configured|false|0|false|" + never + "|", pending, "0", ""},
      {"initialized|false|0|false|" + never + "|", pending, "0", ""},
      {"paused|false|0|false|" + never + "|", pending, "0", ""},
      {"stopping|false|0|false|" + never + "|", pending, "0", ""},
      {"running|maybe|0|false|" + never + "|", pending, "0", ""},
      // Docker's start that failed: 127 for no such command, 126 for one it may not run.
      {"created|false|127|false|" + never + "|" + no_file + "\n", start_failed, "127", no_file},
      {"created|false|126|false|" + never + "|exec: \"/noexec\": permission denied", start_failed, "126",
       "exec: \"/noexec\": permission denied"},
      {"exited|false|0|false|2026-12-17T20:46:54.130472Z|", ended, "0", ""},
      {"exited|false|137|true|2026-12-17T20:46:54Z|", ended, "137", "", true},
      {"stopped|false|1|false|2026-12-17 20:46:54.1304724 +0000 UTC|", ended, "1", ""},
      {"dead|false|255|false|2026-12-17T20:46:54Z|", ended, "255", ""},
      // The error goes last, whatever it holds; the rest before it never holds a bar.
      {"created|false|127|false|" + never + "|a | b\nc|d", start_failed, "127", "a | b\nc|d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto state = parse_container_state(c.output);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->phase, c.phase);
    EXPECT_EQ(state->exit_code, c.exit_code);
    EXPECT_EQ(state->error, c.error);
    EXPECT_EQ(state->oom_killed, c.oom);
    EXPECT_EQ(state->status, c.output.substr(0, c.output.find('|')));
  }
  // The output of another template, or none, is no state.
  for (const std::string bad : {"true|0|false|2026-12-17T20:46:54Z", "", "Error: No such object: x"})
    EXPECT_EQ(parse_container_state(bad), std::nullopt) << bad;
}

// ---- check_status ----

TEST_F(StatusTools, RunningThenKilledThenSavedMetadata) {
  const std::string run = run_name("cycle");
  const std::string started = start_marker(run);
  start_container(run, "echo 'Building DAG of jobs...' > /output/pipeline.log; echo 'rule align:' >> "
                       "/output/pipeline.log; exec sleep 120");
  for (int i = 0; i < 50 && !fs::exists(out(run) + "/pipeline.log"); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(200ms);

  const std::string log = "Building DAG of jobs...\nrule align:";
  auto running = status(run);
  EXPECT_FALSE(running.is_error);
  EXPECT_EQ(running.text, "Status: RUNNING\nContainer: " + run + "-run\nOutput: " + out(run) + "\nLog (" + out(run) +
                              "/pipeline.log):\n" + log);
  EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), started);  // untouched while running

  sh("docker kill " + q(run + "-run") + " >/dev/null");
  wait_container(run);
  const std::string finished = finished_at(run);
  const std::string reason = "KILLED (signal 9, likely OOM or manual kill) — exit code: 137";
  auto stopped = status(run);
  EXPECT_FALSE(stopped.is_error);
  EXPECT_EQ(stopped.text, stopped_answer(run, reason, finished, log));
  EXPECT_FALSE(host->container_exists(run + "-run"));

  // Completed marker: the launch's seven keys kept, the four added, compact and sorted.
  const std::string text = test::read_file(out(run) + "/.brindlex-run.json");
  json expected = json::parse(started);
  expected["exit_code"] = "137";
  expected["oom_killed"] = false;
  expected["finished_at"] = finished;
  expected["termination_reason"] = reason;
  EXPECT_EQ(text, expected.dump());
  EXPECT_EQ(expected.size(), 11u);

  for (int i = 0; i < 2; ++i) {
    auto recorded = status(run);
    EXPECT_FALSE(recorded.is_error);
    EXPECT_EQ(recorded.text, plain_answer(run,
                                         "Status: " + reason + " (from saved metadata)\nExit code: 137\nOOM killed: "
                                         "false\nFinished at: " + finished,
                                         log));
  }
}

// A container Docker has created and not started yet (docker run between the two, or still pulling
// for it) has no outcome: it is starting, kept, and its marker untouched; once it has run, its
// outcome is the one it ended with.
TEST_F(StatusTools, AContainerNotStartedYetIsStartingAndKept) {
  const std::string run = run_name("created");
  const std::string started = start_marker(run);
  sh("docker create --name " + q(run + "-run") + " --user \"$(id -u):$(id -g)\" -v " + q(out(run) + ":/output") +
     " alpine sh -c 'echo ran > /output/pipeline.log' >/dev/null");

  auto starting = status(run);
  EXPECT_FALSE(starting.is_error);
  EXPECT_EQ(starting.text, plain_answer(run, "Status: STARTING (container created, not started yet)",
                                        "(log not available: no such file)"));
  EXPECT_TRUE(host->container_exists(run + "-run"));
  EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), started);
  // The list cannot tell a start to come from one that failed, and says so rather than "stopped".
  EXPECT_THAT(call(list_running_pipelines(*server)).text,
              HasSubstr("- " + run + " [NOT STARTED (its container was created; check_status tells whether it could "
                        "not start)]"));

  sh("docker start " + q(run + "-run") + " >/dev/null");
  wait_container(run);
  const std::string finished = finished_at(run);
  EXPECT_EQ(status(run).text, stopped_answer(run, "COMPLETED (exit code: 0)", finished, "ran"));
  EXPECT_FALSE(host->container_exists(run + "-run"));
}

// A container whose start failed stays "created", with the exit code and error Docker gave it: the
// run has failed, in Docker's words, and that is saved before the container goes. It never ran,
// so it has no time it finished.
TEST_F(StatusTools, AContainerThatCouldNotStartHasFailed) {
  const std::string run = run_name("nostart");
  const std::string started = start_marker(run);
  const std::string log_path = out(run) + "/pipeline.log";
  // As the launch runs it, with an image that has no snakemake.
  auto ran = host->run_as_user("docker run --name " + q(run + "-run") + " --entrypoint snakemake -v " +
                               q(out(run) + ":/output") + " alpine > " + q(log_path) + " 2>&1");
  EXPECT_EQ(ran.status, 127) << ran.output;
  EXPECT_EQ(sh_out("docker inspect -f '{{.State.Status}} {{.State.ExitCode}}' " + q(run + "-run")), "created 127");
  const std::string error = sh_out("docker inspect -f '{{.State.Error}}' " + q(run + "-run"));
  EXPECT_THAT(error, HasSubstr("executable file not found in $PATH"));
  const std::string log = sh_out("cat " + q(log_path));
  EXPECT_THAT(log, HasSubstr("docker: Error response from daemon: "));

  const std::string reason = "FAILED — its container could not start (exit code: 127): " + error;
  auto failed = status(run);
  EXPECT_FALSE(failed.is_error);
  EXPECT_EQ(failed.text, "Status: " + reason + "\nContainer: " + run + "-run (removed after inspection)\nOutput: " +
                             out(run) + "\nLog (" + log_path + "):\n" + log);
  EXPECT_FALSE(host->container_exists(run + "-run"));
  json expected = json::parse(started);
  expected["exit_code"] = "127";
  expected["oom_killed"] = false;
  expected["finished_at"] = nullptr;
  expected["termination_reason"] = reason;
  EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), expected.dump());

  EXPECT_EQ(status(run).text, plain_answer(run,
                                           "Status: " + reason + " (from saved metadata)\nExit code: 127\nOOM killed: "
                                           "false\nFinished at: unknown",
                                           log));
  EXPECT_THAT(call(list_running_pipelines(*server)).text, HasSubstr("- " + run + " [FAILED]\n"));
}

// Podman leaves a container whose start failed "created" with exit code 0, as one not started yet:
// once the launch's record says its docker run client has ended, it never starts, and has failed
// in the client's words. While the client (or its waiter) runs, or without a record, it is starting.
TEST_F(StatusTools, ACreatedContainerWhoseClientEndedHasFailed) {
  // A pid that no process holds any more, and one that runs while the test does.
  const std::string dead = sh_out("sh -c 'echo $$'");
  const std::string live = sh_out("nohup sleep 60 >/dev/null 2>&1 & echo $!");
  struct Case {
    std::string name, record;  // record: none when empty
    std::string reason;        // empty: still starting
    std::string exit_code;
  } cases[] = {
      {"none", "", "", ""},
      {"running", "pid " + live + " " + dead + "\n", "", ""},
      {"waiting", "pid " + dead + " " + live + "\n", "", ""},
      {"ended", "pid " + dead + " " + dead + "\nexit 126\n",
       "FAILED — its container could not start (docker run ended with exit status 126): Error: runc: exec: "
       "\"snakemake\": permission denied",
       "126"},
      {"gone", "pid " + dead + " " + dead + "\n",
       "FAILED — its container could not start (docker run ended; its exit status was not recorded): Error: runc: "
       "exec: \"snakemake\": permission denied",
       "unknown"},
  };
  const std::string log = "Emulate Docker CLI using podman. Create /etc/containers/nodocker to quiet msg.\n"
                          "Error: runc: exec: \"snakemake\": permission denied\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = run_name("client-" + c.name);
    const std::string started = start_marker(run);
    put(out(run) + "/pipeline.log", log);
    if (!c.record.empty()) put(out(run) + "/.brindlex-run.client", c.record);
    sh("docker create --name " + q(run + "-run") + " alpine true >/dev/null");
    auto answer = status(run);
    EXPECT_FALSE(answer.is_error);
    if (c.reason.empty()) {
      EXPECT_EQ(answer.text, plain_answer(run, "Status: STARTING (container created, not started yet)",
                                          "Error: runc: exec: \"snakemake\": permission denied"));
      EXPECT_TRUE(host->container_exists(run + "-run"));
      EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), started);
      continue;
    }
    EXPECT_EQ(answer.text, "Status: " + c.reason + "\nContainer: " + run + "-run (removed after inspection)\nOutput: " +
                               out(run) + "\nLog (" + out(run) + "/pipeline.log):\nError: runc: exec: \"snakemake\": "
                               "permission denied");
    EXPECT_FALSE(host->container_exists(run + "-run"));
    json expected = json::parse(started);
    expected["exit_code"] = c.exit_code;
    expected["oom_killed"] = false;
    expected["finished_at"] = nullptr;
    expected["termination_reason"] = c.reason;
    EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), expected.dump());
  }
  host->run_as_user("kill " + live);
}

// A stopped run whose outcome cannot be saved (its output folder on a full disk) keeps its container,
// which still holds the outcome; once there is room, the outcome is saved and the container goes.
TEST_F(StatusTools, AStoppedContainerGoesOnlyOnceItsOutcomeIsSaved) {
  const std::string run = run_name("full");
  const std::string started = start_marker(run);
  auto mounted = host->run_as_root("mount -t tmpfs -o size=256k,mode=0777 tmpfs " + q(out(run)));
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  struct Unmount {
    const test::TestHost* host;
    std::string at;
    ~Unmount() { host->run_as_root("umount -l " + q(at)); }
  } unmount{host, out(run)};
  put(out(run) + "/.brindlex-run.json", started);
  start_container(run, "echo 'MissingInputException in rule align' > /output/pipeline.log; exit 1");
  wait_container(run);
  // Every block taken: no new file can be written there.
  host->run_as_root("dd if=/dev/zero of=" + q(out(run) + "/fill") + " bs=4k 2>/dev/null; true");

  auto kept = status(run);
  EXPECT_THAT(kept.text, StartsWith("Status: FAILED — exit code: 1\nContainer: " + run +
                                    "-run (kept: the run record could not be written to " + out(run) +
                                    "/.brindlex-run.json: "));
  EXPECT_TRUE(host->container_exists(run + "-run"));
  EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), started);

  host->run_as_root("rm -f " + q(out(run) + "/fill"));
  auto saved = status(run);
  const std::string finished =
      json::parse(test::read_file(out(run) + "/.brindlex-run.json"))["finished_at"].get<std::string>();
  EXPECT_EQ(saved.text, stopped_answer(run, "FAILED — exit code: 1", finished, "MissingInputException in rule align"));
  EXPECT_FALSE(host->container_exists(run + "-run"));
  EXPECT_THAT(status(run).text, StartsWith("Status: FAILED — exit code: 1 (from saved metadata)"));
}

// Snakemake's latest progress statement goes right after the status line: from the log's tail,
// or, when the tail holds none, from the whole log.
TEST_F(StatusTools, TheLatestProgressLineFollowsTheStatus) {
  const std::string run = run_name("progress");
  start_marker(run);
  start_container(run, "{ echo '1 of 3 steps (33%) done'; echo '2 of 3 steps (67%) done'; "
                       "i=0; while [ $i -lt 60 ]; do echo \"shell output $i\"; i=$((i+1)); done; "
                       "echo ready; } > /output/pipeline.log; exec sleep 120");
  const std::string log_path = out(run) + "/pipeline.log";
  auto written = [&] { return fs::exists(log_path) && test::read_file(log_path).find("ready") != std::string::npos; };
  for (int i = 0; i < 200 && !written(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(written());
  auto running = status(run);
  EXPECT_TRUE(running.text.starts_with("Status: RUNNING\nProgress: 2 of 3 steps (67%) done\nContainer: " + run + "-run\n"))
      << running.text;
  EXPECT_EQ(running.text.find("1 of 3"), std::string::npos);

  sh("docker exec " + q(run + "-run") + " sh -c 'echo \"3 of 3 steps (100%) done\" >> /output/pipeline.log'");
  sh("docker kill " + q(run + "-run") + " >/dev/null");
  wait_container(run);
  auto stopped = status(run);
  EXPECT_TRUE(stopped.text.starts_with("Status: KILLED (signal 9, likely OOM or manual kill) — exit code: 137\n"
                                       "Progress: 3 of 3 steps (100%) done\nContainer: "))
      << stopped.text;
  auto saved = status(run);
  EXPECT_TRUE(saved.text.starts_with("Status: KILLED (signal 9, likely OOM or manual kill) — exit code: 137 (from saved "
                                     "metadata)\nProgress: 3 of 3 steps (100%) done\nExit code: 137\n"))
      << saved.text;
}

TEST_F(StatusTools, ExitCodesAreClassifiedSlow) {
  struct Case {
    std::string script, extra, reason;
    bool oom;
  };
  const std::vector<Case> cases = {
      {"exit 0", "", "COMPLETED (exit code: 0)", false},
      {"exit 1", "", "FAILED — exit code: 1", false},
      {"exit 2", "", "FAILED — exit code: 2", false},
      {"exit 139", "", "SEGFAULT (signal 11) — exit code: 139", false},
      {"exit 143", "", "TERMINATED (signal 15) — exit code: 143", false},
      {"exit 137", "", "KILLED (signal 9, likely OOM or manual kill) — exit code: 137", false},
      // A real out-of-memory kill: exit code 137 with the OOM flag, which wins.
      {"x=$(head -c 80000000 /dev/zero | tr '\\0' a); echo survived", "--memory 8m --memory-swap 8m",
       "OOM_KILLED (Out of Memory) — exit code: 137", true},
  };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    names.push_back(run_name("code" + std::to_string(i)));
    start_marker(names.back());
    start_container(names.back(), "echo 'h10 last line' > /output/pipeline.log; " + cases[i].script, cases[i].extra);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].reason);
    const std::string& run = names[i];
    wait_container(run);
    const std::string finished = finished_at(run);
    auto stopped = status(run);
    EXPECT_FALSE(stopped.is_error);
    EXPECT_EQ(stopped.text, stopped_answer(run, cases[i].reason, finished, "h10 last line"));
    const json marker = json::parse(test::read_file(out(run) + "/.brindlex-run.json"));
    EXPECT_EQ(marker["termination_reason"], cases[i].reason);
    EXPECT_EQ(marker["oom_killed"], cases[i].oom);
    EXPECT_TRUE(marker["exit_code"].is_string());
    const std::string code = marker["exit_code"].get<std::string>();
    EXPECT_EQ(status(run).text,
              plain_answer(run,
                          "Status: " + cases[i].reason + " (from saved metadata)\nExit code: " + code +
                              "\nOOM killed: " + (cases[i].oom ? "true" : "false") + "\nFinished at: " + finished,
                          "h10 last line"));
  }
}

TEST_F(StatusTools, DamagedMarkerOfAStoppedRunHoldsTheFourKeysAlone) {
  const std::vector<std::string> damaged = {"null", "[1,2]", "42", "not json at all"};
  std::vector<std::string> names;
  for (const auto& text : damaged) {
    names.push_back(run_name("damaged" + std::to_string(names.size())));
    put(out(names.back()) + "/.brindlex-run.json", text);
    start_container(names.back(), "exit 3");
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i]);
    const std::string& run = names[i];
    wait_container(run);
    const std::string finished = finished_at(run);
    status(run);
    const json four = {{"exit_code", "3"},
                       {"finished_at", finished},
                       {"oom_killed", false},
                       {"termination_reason", "FAILED — exit code: 3"}};
    EXPECT_EQ(test::read_file(out(run) + "/.brindlex-run.json"), four.dump());
  }
}

TEST_F(StatusTools, NoContainerAnswersFromWhatIsSaved) {
  struct Case {
    std::optional<std::string> marker;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Status: UNKNOWN (no container, no metadata found)"},
      {"{broken", "Status: UNKNOWN (container gone, metadata unreadable)"},
      {"", "Status: UNKNOWN (container gone, metadata unreadable)"},
      {R"({"run_name":"x"})", "Status: UNKNOWN (container gone, no termination info saved)"},
      {"[1]", "Status: UNKNOWN (container gone, no termination info saved)"},
      {R"({"termination_reason":7,"oom_killed":"true"})",
       "Status: UNKNOWN (from saved metadata)\nExit code: unknown\nOOM killed: false\nFinished at: unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    const std::string run = run_name("gone" + std::to_string(runs.size()));
    if (c.marker) put(out(run) + "/.brindlex-run.json", *c.marker);
    auto answer = status(run);
    EXPECT_FALSE(answer.is_error);
    EXPECT_EQ(answer.text, plain_answer(run, c.status_line, "(log not available: no such file)"));
  }

  // A log shorter than 50 lines is shown whole; a longer one ends in its last 50.
  const std::string run = run_name("long");
  std::string log;
  for (int i = 1; i <= 60; ++i) log += "line " + std::to_string(i) + "\n";
  put(out(run) + "/pipeline.log", log);
  std::string last50;
  for (int i = 11; i <= 60; ++i) last50 += (i > 11 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(status(run).text, plain_answer(run, "Status: UNKNOWN (no container, no metadata found)", last50));
}

TEST_F(StatusTools, RunNameThatIsNoContainerNameIsRefused) {
  for (const std::string bad : {"", "../etc", "-x", "a/b", ".hidden", "a b"}) {
    auto answer = status(bad);
    EXPECT_TRUE(answer.is_error) << bad;
    EXPECT_EQ(answer.text, "Invalid run_name '" + bad +
                               "': it must start with a letter or digit and hold only letters, digits, '_', '.' "
                               "and '-'");
  }
}

// A host that cannot be asked reports no status at all, not even UNKNOWN.
TEST_F(StatusTools, UnreachableHostIsNoAnswer) {
  settings.ssh_port = 1;
  ASSERT_TRUE(settings.save().has_value());
  EXPECT_THAT(test::unreachable_error(check_status(*server, StatusParams{"h10-unreachable"})),
              StartsWith("TCP connect failed: "));
  EXPECT_THAT(test::unreachable_error(list_running_pipelines(*server)), StartsWith("TCP connect failed: "));
}

// ---- list_running_pipelines ----

TEST_F(StatusTools, ListWithoutRuns) {
  auto empty = call(list_running_pipelines(*server));
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.text, "No pipeline runs found in the output directory.");

  // A marker two levels down is not scanned.
  put(base + "/group/deep/.brindlex-run.json", R"({"run_name":"deep"})");
  EXPECT_EQ(call(list_running_pipelines(*server)).text, "No pipeline runs found in the output directory.");
}

// The list names a run's state as check_status does, from its container's exit code and then from
// the outcome check_status saved, whatever its log says: a run that exited 3 with a log of no
// error words is FAILED in both, before check_status and after it removed the container.
TEST_F(StatusTools, ListAndStatusAgreeOnAStoppedRun) {
  const std::string run = run_name("agree");
  start_marker(run);
  start_container(run, "echo 'Building DAG of jobs...' > /output/pipeline.log; exit 3");
  wait_container(run);
  auto entry = [&] {
    const std::string text = call(list_running_pipelines(*server)).text;
    const auto at = text.find("- " + run + " [");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(entry(), "- " + run + " [FAILED]");
  EXPECT_THAT(status(run).text, StartsWith("Status: FAILED — exit code: 3\nContainer: " + run +
                                           "-run (removed after inspection)"));
  EXPECT_FALSE(host->container_exists(run + "-run"));
  EXPECT_EQ(entry(), "- " + run + " [FAILED]");
}

TEST_F(StatusTools, ListRunningCompletedFailedAndStopped) {
  // Names chosen so the shell's glob order is a, b, c, d, e. The container of b is not running,
  // but one whose name begins with b's container name is (and has no marker): b is not running.
  const std::string running = "a" + tag;
  const std::string prefix_run = "b" + tag;  // its container name is a prefix of the next one's
  const std::string prefix_other = "b" + tag + "-run-x";
  const std::string completed = "c" + tag;
  const std::string failed = "d" + tag;
  const std::string stopped = "e" + tag;
  for (const auto& r : {running, prefix_other}) runs.push_back(r);

  start_marker(running);
  start_container(running, "echo 'rule align:' > /output/pipeline.log; exec sleep 120");
  start_marker(prefix_run);
  start_container(prefix_other, "exec sleep 120");
  start_marker(completed);
  put(out(completed) + "/pipeline.log", "Building DAG of jobs...\nrule x:\nfinished\n2 of 2 steps (100%) done\n");
  start_marker(failed);
  put(out(failed) + "/pipeline.log",
      "Error in rule align:\n    jobid: 1\nExiting because a job execution failed. Look above for error message\n");
  start_marker(stopped, std::nullopt);
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";  // 300 bytes, no status word; lower-case "error" counts for nothing
  put(out(stopped) + "/pipeline.log", "an error\n" + wide + "\n");
  put(base + "/f-damaged/.brindlex-run.json", "{not json");
  std::this_thread::sleep_for(500ms);

  auto listed = call(list_running_pipelines(*server));
  EXPECT_FALSE(listed.is_error);
  // Docker's status words change with time; the rest is exact.
  const std::string text = std::regex_replace(listed.text, std::regex("RUNNING \\(Up [^)\\n]*\\)"), "RUNNING (Up T)");
  // 309 bytes cut at 200 would split a two-byte character: 199 bytes stay.
  const std::string cut = ("an error\n" + wide).substr(0, 199);
  auto entry = [&](const std::string& run, const std::string& status, const std::string& started,
                   const std::string& log) {
    return "- " + run + " [" + status + "]\n  Image: brindlex-h10:latest\n  Started: " + started + "\n  Log: " + log;
  };
  const std::string at = "2026-12-15T05:00:00+00:00";
  EXPECT_EQ(text, "Pipeline runs (5):\n\n" + entry(running, "RUNNING (Up T)", at, "rule align:") + "\n\n" +
                      entry(prefix_run, "STOPPED", at, "(no log)") + "\n\n" +
                      entry(completed, "COMPLETED", at, "rule x:\nfinished\n2 of 2 steps (100%) done") + "\n\n" +
                      entry(failed, "FAILED", at,
                            "Error in rule align:\n    jobid: 1\nExiting because a job execution failed. Look above "
                            "for error message") +
                      "\n\n" + entry(stopped, "STOPPED", "unknown", cut));
}

// The scan in a fixed number of processes reads the same markers and log tails as the scan with
// a process per run, under every shell a host may have, for every kind of log and folder name.
TEST_F(StatusTools, BatchedScanReadsWhatThePerRunScanReads) {
  struct Run {
    std::string folder;
    std::string make_log;  // shell words run in the folder; empty: no log
  };
  const std::vector<Run> fixture = {
      {"a-lines", "printf 'one\\ntwo\\nthree\\n3 of 3 steps (100%%) done\\n' > pipeline.log"},
      {"b-link", "echo 'Error in rule x' > other.log && ln -s other.log pipeline.log"},
      {"c-broken-link", "ln -s nowhere.log pipeline.log"},
      {"d-folder", "mkdir pipeline.log"},
      {"e-fifo", "mkfifo pipeline.log"},
      {"f-missing", ""},
      {"g-empty", ": > pipeline.log"},
      {"h-unterminated", "printf 'rule a:\\nno line feed' > pipeline.log"},
      {"i with  spaces", "printf 'spaced\\n' > pipeline.log"},
      {"j'quote", "printf 'q\\r\\n\\n\\n\\n' > pipeline.log"},
      {"l-nul", "printf 'x\\000y\\nz\\n' > pipeline.log"},
      {"o \"$HOME\" `id` \\ *", "printf 'quoted\\n' > pipeline.log"},  // words a shell would expand
  };
  for (const auto& run : fixture) {
    const std::string folder = base + "/" + run.folder;
    sh("mkdir -p " + q(folder) + " && printf '%s' " + q(R"({"run_name":")" + run.folder + R"("})") + " > " +
       q(folder + "/.brindlex-run.json"));
    if (!run.make_log.empty()) sh("cd " + q(folder) + " && " + run.make_log);
  }
  // A folder whose name holds a line feed: its marker is read, its log is not.
  sh("cd " + q(base) + " && n=$(printf 'k\\nline') && mkdir \"$n\" && printf '%s' '{\"run_name\":\"kline\"}' > " +
     "\"$n/.brindlex-run.json\" && printf 'in a folder with a line feed\\n' > \"$n/pipeline.log\"");
  sh("mkdir -p " + q(base + "/m-marker-folder/.brindlex-run.json") + " && mkdir -p " + q(base + "/n-linked") +
     " && ln -s ../a-lines/.brindlex-run.json " + q(base + "/n-linked/.brindlex-run.json"));

  // The commands hold line feeds: each shell reads them from a file.
  const std::string scan_tag = "brindlex-" + tag;
  auto scripts = [&](const std::string& folder) {
    put(dir + "/batched.sh", runs_command(folder, scan_tag));
    put(dir + "/per-run.sh", runs_command_per_item(folder, scan_tag));
  };
  scripts(base);
  for (const std::string shell : {"dash", "bash", "mksh", "busybox sh"}) {
    SCOPED_TRACE(shell);
    auto batched = host->run_as_user(shell + " " + q(dir + "/batched.sh"));
    auto per_run = host->run_as_user(shell + " " + q(dir + "/per-run.sh"));
    ASSERT_EQ(batched.status, 0) << batched.output;
    ASSERT_EQ(per_run.status, 0) << per_run.output;
    // The batched form ran, not its fallback, and left no file behind.
    EXPECT_THAT(batched.output, HasSubstr("\n" + scan_tag + " U\n"));
    EXPECT_EQ(sh_out(shell + " -c " + q("ls -d \"${TMPDIR:-/tmp}\"/" + q(scan_tag) + ".* 2>/dev/null | wc -l")), "0");
    const RunsScan got = parse_runs_output(batched.output, scan_tag);
    const RunsScan want = parse_runs_output(per_run.output, scan_tag);
    EXPECT_EQ(got.markers, want.markers);
    EXPECT_EQ(got.tails, want.tails);
    EXPECT_EQ(std::pair(got.docker_status, want.docker_status), std::pair(0, 0));  // docker ps answered
    EXPECT_EQ(got.tails.size(), fixture.size() + 1);  // and n-linked's; none for the folder with a line feed
    EXPECT_THAT(got.markers, HasSubstr(R"({"run_name":"kline"})"));
    EXPECT_EQ(got.tails.at("a-lines"), (LogTail{0, "two\nthree\n3 of 3 steps (100%) done\n"}));
    EXPECT_EQ(got.tails.at("e-fifo"), (LogTail{3, "not a regular file\n"}));
    EXPECT_EQ(got.tails.at("f-missing").exit_status, 1);
    EXPECT_EQ(got.tails.at("h-unterminated"), (LogTail{0, "rule a:\nno line feed"}));
  }

  // More runs than one cat or tail takes: every part still goes to its own run.
  const std::string many = dir + "/many";
  sh("mkdir -p " + q(many) + " && cd " + q(many) + " && for i in $(seq 1 450); do mkdir r$i; " +
     "printf '{\"run_name\":\"r%s\"}' $i > r$i/.brindlex-run.json; case $((i % 3)) in " +
     "0) printf 'a\\nb %s\\nc\\nd\\n' $i > r$i/pipeline.log;; 1) mkdir r$i/pipeline.log;; esac; done");
  scripts(many);
  auto batched = host->run_as_user("dash " + q(dir + "/batched.sh"));
  auto per_run = host->run_as_user("dash " + q(dir + "/per-run.sh"));
  const RunsScan got = parse_runs_output(batched.output, scan_tag);
  const RunsScan want = parse_runs_output(per_run.output, scan_tag);
  // The container lists are the shared engine's, which tests beside this one change meanwhile.
  EXPECT_EQ(got.markers, want.markers);
  EXPECT_EQ(got.tails, want.tails);
  EXPECT_EQ(std::pair(got.docker_status, want.docker_status), std::pair(0, 0));
  ASSERT_EQ(got.tails.size(), 450u);
  EXPECT_EQ(got.tails.at("r450"), (LogTail{0, "b 450\nc\nd\n"}));
}

// Runs in every state the list tells apart, read in one pass: each entry as the markers, the logs
// and Docker say, in the glob's order (the folders' first letters).
TEST_F(StatusTools, ListOfRunsInMixedStates) {
  enum class Log { None, Text, Link, Folder };
  struct Case {
    std::string folder;     // below the output base, after its letter
    std::string marker;     // the marker's text; {run} stands for the run's name
    Log log;
    std::string log_text;   // the log (Text), or the linked file's text (Link)
    bool running;
    // The entries the run gives: run name, status, started, log as shown.
    std::vector<std::array<std::string, 4>> entries;
  };
  const std::string at = "2026-12-15T05:00:00+00:00";
  auto marker = [&](const std::string& run) {
    return run_marker_text(RunMarkerStart{run, "brindlex-h10:latest", "h10 pipe", std::nullopt, run + "-run",
                                          dir + "/in", at});
  };
  const std::string a = "a-done" + tag, d = "d-link" + tag, f = "f-moved" + tag, elsewhere = "f-elsewhere" + tag;
  const std::string h = "h it's spaced" + tag, i = "i-pair" + tag, j = "j-running" + tag;
  runs.push_back(j);
  const std::string done3 = "rule b:\nfinished\n3 of 3 steps (100%) done";
  const std::vector<Case> cases = {
      {a, marker(a), Log::Text, "rule a:\n" + done3 + "\n", false, {{a, "COMPLETED", at, done3}}},
      {"b-nothing" + tag, marker("b-nothing" + tag), Log::Text, "Building DAG of jobs...\nNothing to be done.\n", false,
       {{"b-nothing" + tag, "COMPLETED", at, "Building DAG of jobs...\nNothing to be done."}}},
      {"c-fail" + tag, marker("c-fail" + tag), Log::Text, "  Error in rule x:\n", false,
       {{"c-fail" + tag, "FAILED", at, "Error in rule x:"}}},
      // A log that is a link or a folder is never read.
      {d, marker(d), Log::Link, "2 of 2 steps (100%) done\n", false,
       {{d, "STOPPED", at, "(log not shown: it is a symbolic link, not a regular file)"}}},
      {"e-folder" + tag, marker("e-folder" + tag), Log::Folder, "", false,
       {{"e-folder" + tag, "STOPPED", at, "(log not shown: it is a directory, not a regular file)"}}},
      // The run name, not the folder, names the log.
      {f, marker(elsewhere), Log::Text, "3 of 3 steps (100%) done\n", false,
       {{elsewhere, "FAILED", at, "rule x failed"}}},
      {"g-noname" + tag, R"({"image_name":"img","started_at":"s"})", Log::Text, "done (100%) done\n", false,
       {{"unknown", "STOPPED", "s", "(no log)"}}},
      {h, marker(h), Log::Text, "steps (100%) done\n", false, {{h, "COMPLETED", at, "steps (100%) done"}}},
      // Two markers in one file: each line is a run, the second one run a's.
      {i, marker(i) + "\n" + marker(a), Log::None, "", false,
       {{i, "STOPPED", at, "(no log)"}, {a, "COMPLETED", at, done3}}},
      {j, marker(j), Log::Text, "rule align:\n", true, {{j, "RUNNING (Up T)", at, "rule align:"}}},
      // A marker spread over lines is no line of JSON.
      {"k-pretty" + tag, json::parse(marker("k-pretty" + tag)).dump(2), Log::Text, "x (100%) done\n", false, {}},
      {"l-nolog" + tag, marker("l-nolog" + tag), Log::None, "", false, {{"l-nolog" + tag, "STOPPED", at, "(no log)"}}},
  };
  put(out(elsewhere) + "/pipeline.log", "rule x failed\n");
  for (const auto& c : cases) {
    put(out(c.folder) + "/.brindlex-run.json", c.marker);
    const std::string log = out(c.folder) + "/pipeline.log";
    if (c.log == Log::Text) put(log, c.log_text);
    if (c.log == Log::Link) {
      put(out(c.folder) + "/other.log", c.log_text);
      sh("ln -s other.log " + q(log));
    }
    if (c.log == Log::Folder) sh("mkdir -p " + q(log));
    if (c.running) start_container(c.folder, "exec sleep 120");
  }

  std::vector<std::string> expected;
  for (const auto& c : cases)
    for (const auto& [run, status, started, log] : c.entries)
      expected.push_back("- " + run + " [" + status + "]\n  Image: " + (run == "unknown" ? "img" : "brindlex-h10:latest") +
                         "\n  Started: " + started + "\n  Log: " + log);
  std::string want = "Pipeline runs (" + std::to_string(expected.size()) + "):\n\n";
  for (std::size_t k = 0; k < expected.size(); ++k) want += (k ? "\n\n" : "") + expected[k];

  auto listed = call(list_running_pipelines(*server));
  EXPECT_FALSE(listed.is_error);
  EXPECT_EQ(std::regex_replace(listed.text, std::regex("RUNNING \\(Up [^)\\n]*\\)"), "RUNNING (Up T)"), want);
}

}  // namespace
}  // namespace brindlex
