/*
 * Checks how a run's progress is taken from Snakemake's log and shown: the last matching statement
 * is picked out of the text and put on its own line in a status answer, and a shell command does
 * the same search on a log file.
 */
#include "tools/run_progress.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

// No match gives nullopt, not an empty string.
TEST(RunProgress, TheLatestStatementOfTheLogWithoutWhatSurroundsIt) {
  struct Case {
    std::string log;
    std::optional<std::string> latest;
  } cases[] = {
      {"", std::nullopt},
      {"Building DAG of jobs...\nrule align:\n", std::nullopt},
      {"[Thu Dec 17 10:00:01 2026]\n1 of 7 steps (14%) done\nrule sort:\n5 of 7 steps (71%) done\nrule call:\n",
       "5 of 7 steps (71%) done"},
      {"7 of 7 steps (100%) done\nComplete log: .snakemake/log/x.log", "7 of 7 steps (100%) done"},
      {"2 of 3 steps (66.7%) done", "2 of 3 steps (66.7%) done"},
      // Not a statement: other words, or a number run into a word.
      {"x5 of 7 steps (71%) done\n5 of 7 jobs (71%) done\n5 of 7 steps (71 %) done", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_progress(c.log), c.latest) << c.log;
}

TEST(RunProgress, OnItsOwnLineRightAfterTheStatusLine) {
  EXPECT_EQ(with_progress_line("Status: RUNNING", "5 of 7 steps (71%) done"),
            "Status: RUNNING\nProgress: 5 of 7 steps (71%) done");
  // The line goes in at the first line feed, pushing "Exit code" down.
  EXPECT_EQ(with_progress_line("Status: COMPLETED (from saved metadata)\nExit code: 0", "7 of 7 steps (100%) done"),
            "Status: COMPLETED (from saved metadata)\nProgress: 7 of 7 steps (100%) done\nExit code: 0");
  EXPECT_EQ(with_progress_line("Status: RUNNING", std::nullopt), "Status: RUNNING");
  // The path arrives already quoted. Brackets around the parentheses make them literal in an
  // extended expression.
  EXPECT_EQ(progress_grep_command("'/r/pipeline.log'"),
            "grep -E -e '[0-9]+ of [0-9]+ steps [(][0-9.]+%[)] done' -- '/r/pipeline.log' 2>/dev/null | tail -n 1");
}

}  // namespace
}  // namespace brindlex
