#pragma once
// Snakemake's progress lines ("5 of 7 steps (71%) done") in a run's log: check_status shows the
// latest one right after its status line.
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

// The latest progress statement in `log` ("N of M steps (P%) done", without what surrounds it
// on its line); none without one.
std::optional<std::string> latest_progress(std::string_view log);

// The last log line holding a progress statement, for a log whose tail holds none.
std::string progress_grep_command(std::string_view quoted_log_path);

// `status` (its first line the "Status: ..." line) with "Progress: {}" on its own line after it.
std::string with_progress_line(std::string_view status, const std::optional<std::string>& progress);

}  // namespace brindlex
