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

// The launch's record of its `docker run` client, beside the marker: "pid {client} {waiter}" once
// the client has started, then "exit {status}" once it has ended. Podman leaves a container whose
// start failed "created" with exit code 0, as if it had not started yet: only the client's end
// tells that it never will.
inline constexpr std::string_view kLaunchClientFile = ".brindlex-run.client";

// "{dir without trailing '/'}/.brindlex-run.client".
std::string launch_client_path(std::string_view output_dir);

// Shell text that starts `docker_run` (a command line, its values quoted) in the background, its
// output to `log_path`, under a waiter that writes the record at `record_path` and exits with the
// client's status; it leaves the waiter's pid in $w. Both ignore hang-ups, as under nohup.
std::string launch_with_record(std::string_view docker_run, std::string_view log_path, std::string_view record_path);

// Shell text that sets $p to the record's client pid, or to the waiter's ($w) when none was recorded.
std::string recorded_client_pid(std::string_view record_path);

struct LaunchClient {
  std::string pid;                         // the client's; empty when none was recorded
  std::optional<std::string> exit_status;  // written by the waiter once the client ended
  bool alive = false;                      // the client or its waiter runs now
  // Whether the client has ended: its status was written, or neither process is there any more.
  // Without a record nothing is known, and it counts as not ended.
  bool ended() const { return exit_status.has_value() || (!pid.empty() && !alive); }
};

// Prints "alive" when the client or its waiter runs, then the record; nothing without one. The
// processes are looked at first, so a record read after they have gone is the whole one.
std::string launch_client_command(std::string_view record_path);
LaunchClient parse_launch_client(std::string_view output);
// The record as the host has it now; a record that cannot be read counts as none. A machine not
// reached is handed up.
boost::asio::awaitable<Remote<LaunchClient>> read_launch_client(const AppConfig& config, std::string output_dir);

// The termination_reason of a run whose container stayed "created" after its client ended: the
// client's exit status and its last words.
std::string client_start_failure_reason(const LaunchClient& client, std::string_view words);

}  // namespace brindlex
