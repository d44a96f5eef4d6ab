/*
 * Builds and reads the two small files kept in a run's output directory: a JSON marker describing
 * the run, and a line-based record of the launched docker client. Marker text is made at the
 * start, then parsed and extended with the outcome at the end. The launch record is written by
 * generated shell code and read back by another generated command, whose output is parsed here.
 * Writer and parser must therefore agree on the "pid", "exit" and "alive" lines.
 */
#include "tools/run_marker.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/shell_escape.hpp"
#include "base/clean_content.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Compact, sorted keys (nlohmann's json keeps its keys ordered); invalid UTF-8 is replaced rather
// than thrown on, so a marker is always written.
std::string dump_marker(const nlohmann::json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<void> check_run_name(std::string_view run_name) {
  // The empty test comes first because front() on an empty view is undefined. Requiring a leading
  // letter or digit also rules out ".", ".." and names that a command would take for an option,
  // while "run_1.a" passes.
  bool ok = !run_name.empty() && ascii_alnum(run_name.front());
  for (char c : run_name)
    if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') ok = false;
  if (ok) return {};
  return fail(fmt::format("Invalid run_name '{}': it must start with a letter or digit and hold only letters, "
                          "digits, '_', '.' and '-'",
                          run_name));
}

std::string run_marker_path(std::string_view output_dir) {
  while (!output_dir.empty() && output_dir.back() == '/') output_dir.remove_suffix(1);
  // Trailing slashes are gone by now, so "/out//" and "/out" give the same path, and "/" shrinks
  // to nothing and still yields a file in the root.
  return fmt::format("{}/{}", output_dir, kRunMarkerFile);
}

std::string run_marker_text(const RunMarkerStart& marker) {
  nlohmann::json object = nlohmann::json::object();
  object["run_name"] = marker.run_name;
  object["image_name"] = marker.image_name;
  // An absent value is written as null, so the key is present in every new marker.
  object["pipeline"] = marker.pipeline ? nlohmann::json(*marker.pipeline) : nlohmann::json(nullptr);
  object["based_on"] = marker.based_on ? nlohmann::json(*marker.based_on) : nlohmann::json(nullptr);
  object["container_name"] = marker.container_name;
  object["input_dir"] = marker.input_dir;
  object["started_at"] = marker.started_at;
  return dump_marker(object);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // duration_cast truncates toward zero: 250 ms before the epoch gives secs 0 and nanos
  // -250000000, which becomes -1 and 750000000, printed as 1969-12-31T23:59:59.750+00:00.
  if (nanos < 0) {  // before 1970: borrow a second so the fraction stays positive
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing, so 120000000 ns
  // prints as ".120".
  if (nanos == 0) fraction = "";
  else if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
  else fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string termination_reason(std::string_view exit_code, bool oom_killed) {
  // The out-of-memory flag outranks the exit code, which alone can't tell that case from another
  // kill. Codes above 128 are 128 plus the signal number, so 137 means signal 9. They are compared
  // as text, so surrounding whitespace would land in the last case.
  if (oom_killed) return fmt::format("OOM_KILLED (Out of Memory) — exit code: {}", exit_code);
  if (exit_code == "0") return "COMPLETED (exit code: 0)";
  if (exit_code == "137") return fmt::format("KILLED (signal 9, likely OOM or manual kill) — exit code: {}", exit_code);
  if (exit_code == "139") return fmt::format("SEGFAULT (signal 11) — exit code: {}", exit_code);
  if (exit_code == "143") return fmt::format("TERMINATED (signal 15) — exit code: {}", exit_code);
  return fmt::format("FAILED — exit code: {}", exit_code);
}

std::string completed_run_marker_text(std::string_view current, std::string_view exit_code, bool oom_killed,
                                      std::string_view finished_at) {
  nlohmann::json object = nlohmann::json::parse(current, nullptr, false);
  // Parsing without exceptions yields a non-object for empty or broken text; the outcome is then
  // recorded in a fresh object. Otherwise the start fields survive and only the four keys below
  // are set.
  if (!object.is_object()) object = nlohmann::json::object();
  object["exit_code"] = std::string(exit_code);
  object["oom_killed"] = oom_killed;
  object["finished_at"] = std::string(finished_at);
  object["termination_reason"] = termination_reason(exit_code, oom_killed);
  return dump_marker(object);
}

std::optional<std::string> run_marker_pipeline_of(std::string_view marker_text) {
  const nlohmann::json marker = nlohmann::json::parse(marker_text, nullptr, false);
  if (!marker.is_object()) return std::nullopt;
  // A null, empty or non-string pipeline falls through to the image name.
  if (auto it = marker.find("pipeline"); it != marker.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  if (auto it = marker.find("image_name"); it != marker.end() && it->is_string())
    return pipeline_name_of_image(it->get_ref<const std::string&>());
  return std::nullopt;
}

boost::asio::awaitable<Remote<std::optional<std::string>>> read_run_marker_pipeline(const AppConfig& config,
                                                                                    std::string dir) {
  auto read = co_await remote::run(config, fmt::format("cat {} 2>/dev/null", quote_word(run_marker_path(dir))));
  // An unreached host is passed up as such, while a failed cat, for instance on a missing marker,
  // just means no pipeline is known.
  if (unreached(read)) co_return pass_up(read);
  if (!read || read->exit_status != 0) co_return std::optional<std::string>();
  co_return run_marker_pipeline_of(read->output);
}

std::string launch_client_path(std::string_view output_dir) {
  while (!output_dir.empty() && output_dir.back() == '/') output_dir.remove_suffix(1);
  return fmt::format("{}/{}", output_dir, kLaunchClientFile);
}

// Returns a shell prefix that starts the waiter in the background and leaves its pid in $w for the
// text that follows. The old record is removed first, so a reader can't mistake an earlier run's
// lines for this one. Inside the waiter $1 is the log and $2 the record, which gets "pid <client>
// <waiter>" at once and "exit <status>" when the client ends.
std::string launch_with_record(std::string_view docker_run, std::string_view log_path, std::string_view record_path) {
  // The waiter, not the launching shell, waits for the client: the launch answers long before the
  // run ends. A subshell that ignores hang-ups does what nohup does, also where there is none.
  const std::string waiter = fmt::format(
      "{} > \"$1\" 2>&1 & echo \"pid $! $$\" > \"$2\"; wait \"$!\"; s=$?; echo \"exit $s\" >> \"$2\"; exit \"$s\"",
      docker_run);
  return fmt::format("rm -f -- {1}; (trap '' HUP; exec sh -c {0} sh {2} {1}) > /dev/null 2>&1 & w=$!; ",
                     quote_command(waiter), quote_path(record_path), quote_path(log_path));
}

// Must run in the same shell after launch_with_record's text, since it falls back to $w when the
// record has no pid line yet. The chosen pid is left in $p.
std::string recorded_client_pid(std::string_view record_path) {
  return fmt::format("k=; p=; {{ read -r k p x < {}; }} 2>/dev/null; [ \"$k\" = pid ] && [ -n \"$p\" ] || p=$w; ",
                     quote_path(record_path));
}

std::string launch_client_command(std::string_view record_path) {
  // A missing record ends with status 0 and no output, which parses to a default LaunchClient. The
  // waiter counts as alive too, because after the client ends it still has the exit line to write.
  // kill -0 only probes and sends no signal.
  return fmt::format(
      "c={}; test -f \"$c\" || exit 0; p=; w=; "
      "while read -r k a b; do if [ \"$k\" = pid ]; then p=$a; w=$b; fi; done < \"$c\" 2>/dev/null; "
      "if {{ [ -n \"$p\" ] && kill -0 \"$p\"; }} 2>/dev/null || {{ [ -n \"$w\" ] && kill -0 \"$w\"; }} 2>/dev/null; "
      "then echo alive; fi; cat -- \"$c\"",
      quote_path(record_path));
}

LaunchClient parse_launch_client(std::string_view output) {
  LaunchClient client;
  while (!output.empty()) {
    const auto lf = output.find('\n');
    std::string_view line = trim_unicode_space(output.substr(0, lf));
    // A last line without a newline consumes the rest, so the loop ends.
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (line == "alive") {
      client.alive = true;
    } else if (line.starts_with("pid ")) {
      std::string_view rest = trim_unicode_space(line.substr(4));
      // Only the client's pid is kept: "pid 4120 4118" gives "4120".
      client.pid = std::string(rest.substr(0, rest.find(' ')));
    } else if (line.starts_with("exit ")) {
      client.exit_status = std::string(trim_unicode_space(line.substr(5)));
    }
  }
  return client;
}

boost::asio::awaitable<Remote<LaunchClient>> read_launch_client(const AppConfig& config, std::string output_dir) {
  auto read = co_await remote::run(config, launch_client_command(launch_client_path(output_dir)));
  if (unreached(read)) co_return pass_up(read);
  // A failed command looks the same as a missing record: not alive, with no exit status.
  if (!read || read->exit_status != 0) co_return LaunchClient{};
  co_return parse_launch_client(read->output);
}

std::string client_start_failure_reason(const LaunchClient& client, std::string_view words) {
  // A missing exit status gets its own wording, as the waiter may have died before writing it.
  std::string reason = client.exit_status
                           ? fmt::format("FAILED — its container could not start (docker run ended with exit status {})",
                                         *client.exit_status)
                           : std::string("FAILED — its container could not start (docker run ended; its exit status "
                                         "was not recorded)");
  if (!words.empty()) reason += fmt::format(": {}", words);
  return reason;
}

}  // namespace brindlex
