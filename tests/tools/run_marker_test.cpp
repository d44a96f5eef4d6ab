// The run marker's form, the run-name check and the marker's pipeline-name reader.
#include "tools/run_marker.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {
namespace {

// Only ASCII letters and digits count here: the two-byte UTF-8 é is refused. Position matters too,
// since '.', '_' and '-' pass inside "a.b_c-d" but not as the first character.
TEST(RunName, AcceptsWhatDockerAcceptsForAContainerName) {
  for (const char* name : {"run1", "A", "9", "a.b_c-d", "Run.2026-12-15_x"})
    EXPECT_TRUE(check_run_name(name).has_value()) << name;
  for (const char* name : {"", "../x", "..", ".", "-x", "_x", ".hidden", "a/b", "a b", "a'b", "a\nb", "r\xc3\xa9", "a;b"}) {
    auto checked = check_run_name(name);
    // error() may be read only when the check failed, so a wrongly accepted name has to end the
    // test here.
    ASSERT_FALSE(checked.has_value()) << name;
    EXPECT_EQ(checked.error(), std::string("Invalid run_name '") + name +
                                   "': it must start with a letter or digit and hold only letters, digits, '_', "
                                   "'.' and '-'");
  }
}

TEST(RunMarker, PathDropsTrailingSlashes) {
  EXPECT_EQ(run_marker_path("/o/run1"), "/o/run1/.brindlex-run.json");
  EXPECT_EQ(run_marker_path("/o/run1//"), "/o/run1/.brindlex-run.json");
}

// The JSON keys come out in alphabetical order, whatever the order of the struct's fields, and an
// unset optional is written as null instead of being left out.
TEST(RunMarker, StartTextIsCompactSortedAndEndsWithTheBrace) {
  RunMarkerStart marker{"r1", "brindlex-x:1", std::nullopt, std::nullopt, "r1-run", "/in/d\"ir",
                        "2026-12-15T05:00:00+00:00"};
  EXPECT_EQ(run_marker_text(marker),
            R"({"based_on":null,"container_name":"r1-run","image_name":"brindlex-x:1","input_dir":"/in/d\"ir",)"
            R"("pipeline":null,"run_name":"r1","started_at":"2026-12-15T05:00:00+00:00"})");
  marker.pipeline = "";
  marker.based_on = "https://example.org/p";
  marker.input_dir = "/données";
  EXPECT_EQ(run_marker_text(marker),
            R"({"based_on":"https://example.org/p","container_name":"r1-run","image_name":"brindlex-x:1",)"
            R"("input_dir":"/données","pipeline":"","run_name":"r1","started_at":"2026-12-15T05:00:00+00:00"})");
}

TEST(RunMarker, StartedAtUsesOffsetAndOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2026) / 12 / 15) + hours(5) + minutes(6) + seconds(7);
  struct Case {
    nanoseconds fraction;
    // Fraction digits come in groups of three: 120 ms gives .120 and not .12, 5 µs gives .000005
    // with its leading zeros, and a zero fraction drops the point as well.
    const char* expected;
  } cases[] = {
      {nanoseconds(0), "2026-12-15T05:06:07+00:00"},
      {milliseconds(120), "2026-12-15T05:06:07.120+00:00"},
      {microseconds(123456), "2026-12-15T05:06:07.123456+00:00"},
      {microseconds(5), "2026-12-15T05:06:07.000005+00:00"},
      {nanoseconds(123456789), "2026-12-15T05:06:07.123456789+00:00"},
  };
  // The sum is in nanoseconds, and a conversion to a coarser clock duration is not implicit, hence
  // the cast. On a clock that ticks more coarsely than nanoseconds, the 123456789 case would lose
  // its last digits.
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + c.fraction))),
              c.expected);
}

// The out-of-memory flag wins over every code tried with it, even "0". Without it, codes above 128
// are read as 128 plus the signal number: 137 is signal 9, 139 is 11 and 143 is 15.
TEST(RunMarker, TerminationReasonTestsOomBeforeTheExitCode) {
  EXPECT_EQ(termination_reason("137", true), "OOM_KILLED (Out of Memory) — exit code: 137");
  EXPECT_EQ(termination_reason("0", true), "OOM_KILLED (Out of Memory) — exit code: 0");
  EXPECT_EQ(termination_reason("0", false), "COMPLETED (exit code: 0)");
  EXPECT_EQ(termination_reason("137", false), "KILLED (signal 9, likely OOM or manual kill) — exit code: 137");
  EXPECT_EQ(termination_reason("139", false), "SEGFAULT (signal 11) — exit code: 139");
  EXPECT_EQ(termination_reason("143", false), "TERMINATED (signal 15) — exit code: 143");
  EXPECT_EQ(termination_reason("1", false), "FAILED — exit code: 1");
  EXPECT_EQ(termination_reason("00", false), "FAILED — exit code: 00");  // compared as text
}

TEST(RunMarker, CompletionKeepsOtherKeysAndTreatsNonObjectsAsEmpty) {
  const std::string started =
      R"({"based_on":null,"container_name":"r-run","extra":[1],"image_name":"i","input_dir":"/in",)"
      R"("pipeline":"p","run_name":"r","started_at":"t","exit_code":"9"})";
  // The old exit_code "9" is replaced by "0", while the unknown key "extra" survives. The new keys
  // are sorted in among the old ones, not appended.
  EXPECT_EQ(completed_run_marker_text(started, "0", false, "2026-12-15T05:00:00Z"),
            R"({"based_on":null,"container_name":"r-run","exit_code":"0","extra":[1],)"
            R"("finished_at":"2026-12-15T05:00:00Z","image_name":"i","input_dir":"/in","oom_killed":false,)"
            R"x("pipeline":"p","run_name":"r","started_at":"t","termination_reason":"COMPLETED (exit code: 0)"})x");
  // The raw string needs the x delimiter because the text itself holds a parenthesis followed by a
  // quote, which would end a plain R"( literal early.
  const std::string only_completion =
      R"x({"exit_code":"143","finished_at":"f","oom_killed":false,"termination_reason":"TERMINATED (signal 15) — exit code: 143"})x";
  // Valid JSON that is no object, empty text and broken JSON all give just the four completion
  // keys, so the outcome is still recorded when the start text is lost.
  for (const char* damaged : {"null", "[1,2]", "\"x\"", "7", "true", "", "{broken"})
    EXPECT_EQ(completed_run_marker_text(damaged, "143", false, "f"), only_completion) << damaged;
}

// A non-empty pipeline string wins. Otherwise the name comes from image_name without its
// "brindlex-" prefix and its tag, so "brindlex-rnaseq:1.2" gives "rnaseq". "brindlex-:x" leaves an
// empty string, which is still a name and not nullopt; values that are not strings count as
// absent.
TEST(RunMarker, PipelineNameFromMarkerText) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"pipeline":"RNA-seq","image_name":"brindlex-rnaseq:1.2"})", "RNA-seq"},
      {R"({"pipeline":"","image_name":"brindlex-rnaseq:1.2"})", "rnaseq"},
      {R"({"pipeline":null,"image_name":"myimage"})", "myimage"},
      {R"({"image_name":"brindlex-:x"})", ""},
      {R"({"pipeline":7,"image_name":3})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_marker_pipeline_of(c.text), c.expected) << c.text;
}

TEST(RunMarker, ReadRunMarkerPipelineOnTheHost) {
  auto& host = test::TestHost::get();
  test::TempHome home;
  const std::string dir = host.make_remote_dir("run-marker");
  AppConfig settings = host.config(test::AuthKind::Key);
  ASSERT_TRUE(settings.save().has_value());
  // Each call gets its own io_context. io.run() must come before f.get(), because nothing else
  // drives the coroutine and get() would wait forever. value() throws if the read itself failed,
  // so a nullopt from here means that no name was found, not that the host could not be read.
  auto read = [&](std::string d) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, read_run_marker_pipeline(settings, std::move(d)), boost::asio::use_future);
    io.run();
    return f.get().value();
  };
  EXPECT_EQ(read(dir), std::nullopt);  // no marker
  host.run_as_user("printf '%s' '{\"pipeline\":\"\",\"image_name\":\"brindlex-rnaseq:1.2\"}' > '" + dir +
                   "/.brindlex-run.json'");
  EXPECT_EQ(read(dir), "rnaseq");
  EXPECT_EQ(read(dir + "//"), "rnaseq");
  host.run_as_user("printf 'garbage' > '" + dir + "/.brindlex-run.json'");
  EXPECT_EQ(read(dir), std::nullopt);
  host.run_as_root("rm -rf '" + dir + "'");
}

// The first number after "pid" is the one kept, and a missing final line feed does no harm. A
// client has ended once its pid is known and it is either not alive or has an exit status, so
// "alive" together with "exit 126" gives both alive and ended.
TEST(RunMarker, LaunchClientRecordReading) {
  struct Case {
    std::string output, pid;
    std::optional<std::string> exit_status;
    bool alive, ended;
  } cases[] = {
      {"", "", std::nullopt, false, false},  // no record: nothing known
      {"alive\npid 12 13\n", "12", std::nullopt, true, false},
      {"pid 12 13\n", "12", std::nullopt, false, true},  // gone without its status
      {"alive\npid 12 13\nexit 126\n", "12", "126", true, true},
      {"pid 12 13\nexit 0", "12", "0", false, true},
      {"garbage\n", "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const LaunchClient client = parse_launch_client(c.output);
    EXPECT_EQ(client.pid, c.pid);
    EXPECT_EQ(client.exit_status, c.exit_status);
    EXPECT_EQ(client.alive, c.alive);
    EXPECT_EQ(client.ended(), c.ended);
  }
  // The client's words follow a colon; when there are none, the colon goes too.
  EXPECT_EQ(client_start_failure_reason(parse_launch_client("pid 1 2\nexit 127"), "Error: no snakemake"),
            "FAILED — its container could not start (docker run ended with exit status 127): Error: no snakemake");
  EXPECT_EQ(client_start_failure_reason(parse_launch_client("pid 1 2"), ""),
            "FAILED — its container could not start (docker run ended; its exit status was not recorded)");
}

// The record as a launch leaves it: the client's pid (not its waiter's) while it runs, its exit
// status and words once it has ended.
TEST(RunMarker, LaunchClientRecordFollowsTheClientOnTheHost) {
  auto& host = test::TestHost::get();
  test::TempHome home;
  const std::string dir = host.make_remote_dir("run-client");
  AppConfig settings = host.config(test::AuthKind::Key);
  ASSERT_TRUE(settings.save().has_value());
  auto read = [&] {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, read_launch_client(settings, dir), boost::asio::use_future);
    io.run();
    return f.get().value();
  };
  EXPECT_EQ(read().pid, "");  // none yet
  // The client loops for as long as this file exists, so the test decides when it ends. The path
  // stands unquoted inside the single-quoted script, so it must hold no spaces or quotes.
  const std::string gate = dir + "/gate";
  const std::string client = "sh -c 'echo client words; while [ -e " + gate + " ]; do sleep 0.05; done; exit 7'";
  host.run_as_user("touch '" + gate + "'");
  // The launch snippet leaves a pid in the shell variable w, which the added echo prints for the
  // comparison below.
  auto launched = host.run_as_user(launch_with_record(client, dir + "/pipeline.log", launch_client_path(dir)) +
                                   "echo \"$w\"");
  ASSERT_EQ(launched.status, 0) << launched.output;
  LaunchClient running;
  // The record may appear after the launch returns, so it is polled up to 100 times with 50 ms
  // between reads. The last read stays in running.
  for (int i = 0; i < 100 && (running = read()).pid.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(running.alive);
  EXPECT_FALSE(running.ended());
  EXPECT_NE(running.pid + "\n", launched.output);  // the client, not the waiter
  // ps shows arguments without their quotes, so the expected text is the first six characters, "sh
  // -c ", followed by the bare script.
  EXPECT_EQ(host.run_as_user("ps -o args= -p " + running.pid).output, client.substr(0, 6) + "echo client words; while [ -e " +
                                                                          gate + " ]; do sleep 0.05; done; exit 7\n");

  host.run_as_user("rm '" + gate + "'");
  // ended() alone would stop the polling too early, as it can be true while alive is still set;
  // the loop waits for both to settle.
  LaunchClient ended;
  // The waiter writes the status, then ends itself.
  for (int i = 0; i < 100 && ((ended = read()).alive || !ended.ended()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ended.exit_status, "7");
  EXPECT_FALSE(ended.alive);
  // The pid stays in the record after the client has gone.
  EXPECT_EQ(ended.pid, running.pid);
  EXPECT_EQ(host.run_as_user("cat '" + dir + "/pipeline.log'").output, "client words\n");
  host.run_as_root("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace brindlex
