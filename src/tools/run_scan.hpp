#pragma once
// The one remote command of list_running_pipelines and the reading of its output: every run
// marker under the output base, Docker's running containers and each run's log tail.
#include <map>
#include <string>
#include <string_view>

namespace brindlex {

// The log tail of one run: tail's exit status (3: the log is no regular file, the output says
// what it is instead) and what it printed.
struct LogTail {
  int exit_status = -1;
  std::string output;
  bool operator==(const LogTail&) const = default;
};

// The markers' texts as a plain scan prints them (each followed by a line feed), the container
// list (`docker ps -a`: "{name} {status}" lines, or what Docker said when it failed) with its exit
// status, and the log tails by folder name (folders whose name holds a line feed have none).
struct RunsScan {
  std::string markers;
  std::string containers;
  int docker_status = -1;  // -1: the scan gave none
  std::map<std::string, LogTail, std::less<>> tails;
  bool operator==(const RunsScan&) const = default;
};

// The scan in a fixed number of processes whatever the number of runs; `tag` (random) marks the
// parts of its output. Where no temporary file can be made it falls back to runs_command_per_item.
std::string runs_command(std::string_view base, std::string_view tag);
// The same scan with a `cat` and a `tail` for each run.
std::string runs_command_per_item(std::string_view base, std::string_view tag);

RunsScan parse_runs_output(std::string_view output, std::string_view tag);

}  // namespace brindlex
