#include "tools/run_marker.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/shell_escape.hpp"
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
  return fmt::format("{}/{}", output_dir, kRunMarkerFile);
}

std::string run_marker_text(const RunMarkerStart& marker) {
  nlohmann::json object = nlohmann::json::object();
  object["run_name"] = marker.run_name;
  object["image_name"] = marker.image_name;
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
  if (nanos < 0) {  // before 1970: borrow a second so the fraction stays positive
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  if (nanos == 0) fraction = "";
  else if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
  else fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string termination_reason(std::string_view exit_code, bool oom_killed) {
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
  if (auto it = marker.find("pipeline"); it != marker.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  if (auto it = marker.find("image_name"); it != marker.end() && it->is_string())
    return pipeline_name_of_image(it->get_ref<const std::string&>());
  return std::nullopt;
}

boost::asio::awaitable<Remote<std::optional<std::string>>> read_run_marker_pipeline(const AppConfig& config,
                                                                                    std::string dir) {
  auto read = co_await remote::run(config, fmt::format("cat {} 2>/dev/null", quote_word(run_marker_path(dir))));
  if (unreached(read)) co_return pass_up(read);
  if (!read || read->exit_status != 0) co_return std::optional<std::string>();
  co_return run_marker_pipeline_of(read->output);
}

}  // namespace brindlex
