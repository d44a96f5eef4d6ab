#pragma once
// The run tools: execute_pipeline and dry_run, and their test seam: the pipeline launch checks
// its run at three times counted from the call's start (10, 25 and 45 s) and answers by 50 s.
// Tests shorten them here; the product never calls the setter.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct ExecuteParams {
  std::string image_name;
  std::string run_name;
  std::string input_dir;
  std::optional<uint32_t> cores;
  std::optional<bool> needs_docker_socket;
  static const mcp::RecordDef<ExecuteParams>& def();
};

struct DryRunParams {
  std::string image_name;
  std::string input_dir;
  std::optional<std::string> output_dir;
  std::optional<uint32_t> cores;
  std::optional<bool> needs_docker_socket;
  static const mcp::RecordDef<DryRunParams>& def();
};

// Reports the watch's checks of a run that goes on as progress.
ToolSet::Outcome execute_pipeline(const ToolSet& tools, const ExecuteParams& params,
                                  const mcp::Progress& progress = {});
ToolSet::Outcome dry_run(const ToolSet& tools, const DryRunParams& params);

extern const ToolDef execute_pipeline_tool;
extern const ToolDef dry_run_tool;

using WatchSchedule = std::vector<std::chrono::milliseconds>;

// The times of the launch watch's checks, from the call's start, in order.
WatchSchedule run_watch_schedule();
// Replaces the waits (tests only); an empty schedule restores the default.
void set_run_watch_schedule_for_testing(WatchSchedule schedule);

// The dry run's scratch directory: made fresh by mktemp under the output base, printed by the
// command; is_scratch_of checks the printed path; the clearing command empties and removes it
// only while it is still a real directory directly inside the base.
std::string scratch_command(std::string_view base);
bool is_scratch_of(std::string_view dir, std::string_view base);
std::string clear_scratch_command(std::string_view dir, std::string_view base);

}  // namespace brindlex
