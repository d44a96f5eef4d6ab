#pragma once
// The run marker: ".brindlex-run.json" in a run's output directory, one compact JSON object with
// sorted keys. The launch writes it, the status tool completes it, the run list and the result
// viewer's pipeline choice read it. Also the run-name check every run tool applies first.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/config.hpp"
#include "ssh/failure.hpp"

namespace brindlex {

struct AppConfig;

// A run name becomes a container name "{run}-run", a directory below the output base and a marker
// path, so only what Docker accepts for a container name passes: [a-zA-Z0-9][a-zA-Z0-9_.-]*.
// The error text: "Invalid run_name '{}': it must start with a letter or digit and hold only
// letters, digits, '_', '.' and '-'".
Result<void> check_run_name(std::string_view run_name);

inline constexpr std::string_view kRunMarkerFile = ".brindlex-run.json";

// "{dir without trailing '/'}/.brindlex-run.json".
std::string run_marker_path(std::string_view output_dir);

// The seven keys of a freshly started run.
struct RunMarkerStart {
  std::string run_name;
  std::string image_name;
  std::optional<std::string> pipeline;  // null when no metadata was read
  std::optional<std::string> based_on;
  std::string container_name;
  std::string input_dir;
  std::string started_at;
};

// Compact JSON, keys in ascending order, no trailing line feed.
std::string run_marker_text(const RunMarkerStart& marker);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits, as the reading needs.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// The completion's termination_reason for Docker's exit code text and OOMKilled flag.
std::string termination_reason(std::string_view exit_code, bool oom_killed);

// The completed marker text: `current` (the marker as read; anything that is not a JSON object
// counts as {}) with exit_code, oom_killed, finished_at and termination_reason set, every other
// key kept; written like the start marker.
std::string completed_run_marker_text(std::string_view current, std::string_view exit_code, bool oom_killed,
                                      std::string_view finished_at);

// The pipeline name a run directory's marker records: its non-empty "pipeline", else its
// "image_name" without a leading "brindlex-" and cut before the first ":", else nothing.
// Every failure (no marker, SSH error, not JSON) gives nothing, but a machine not reached, whose
// failure is handed up.
std::optional<std::string> run_marker_pipeline_of(std::string_view marker_text);
boost::asio::awaitable<Remote<std::optional<std::string>>> read_run_marker_pipeline(const AppConfig& config,
                                                                            std::string dir);

}  // namespace brindlex
