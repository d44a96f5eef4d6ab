/*
 * Finds step counts in log text by regex, or with a looser grep that prints whole lines, and
 * splices one into a status text.
 */
#include "tools/run_progress.hpp"

#include <regex>

namespace brindlex {

std::optional<std::string> latest_progress(std::string_view log) {
  static const std::regex progress(R"(\b[0-9]+ of [0-9]+ steps \([0-9]+(\.[0-9]+)?%\) done)");
  std::optional<std::string> latest;
  for (std::cregex_iterator it(log.data(), log.data() + log.size(), progress), end; it != end; ++it)
    latest = it->str();
  return latest;
}

std::string progress_grep_command(std::string_view quoted_log_path) {
  // The exit status is tail's, so a missing log or no match shows only as empty output.
  return "grep -E -e '[0-9]+ of [0-9]+ steps [(][0-9.]+%[)] done' -- " + std::string(quoted_log_path) +
         " 2>/dev/null | tail -n 1";
}

std::string with_progress_line(std::string_view status, const std::optional<std::string>& progress) {
  if (!progress) return std::string(status);
  const auto line_end = status.find('\n');
  std::string out(status.substr(0, line_end));
  out += "\nProgress: " + *progress;
  // The remainder brings its own line feed: "A\nB" becomes "A", the progress line, then "B".
  if (line_end != std::string_view::npos) out += status.substr(line_end);
  return out;
}

}  // namespace brindlex
