/*
 * Runs the plugin install as a detached coroutine and passes its outcome to later callers through
 * one process-wide state guarded by a mutex. The coroutine stores the failure list when it ends;
 * take_default_plugins_note reads it, and with_default_plugins_note places the text in an answer.
 */
#include "tools/default_plugins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <iostream>
#include <mutex>

namespace brindlex {
namespace {

struct InstallState {
  std::mutex mutex;
  // Unset means still running or never started; an empty list means it ended without failures.
  std::optional<std::vector<DefaultInstallFailure>> failures;  // set when the install ended
  bool told = false;
};

InstallState& state() {
  static InstallState s;
  return s;
}

}  // namespace

std::string default_plugins_note(const std::vector<DefaultInstallFailure>& failures) {
  // For an empty list all_of is true without calling the lambda, so front() is not touched here;
  // the next test guards the other use.
  const bool one_cause = std::ranges::all_of(
      failures, [&](const DefaultInstallFailure& f) { return f.error == failures.front().error; });
  std::string causes;
  if (one_cause && !failures.empty()) {
    causes = failures.front().error;
  } else {
    for (const auto& f : failures) causes += fmt::format("{}{}: {}", causes.empty() ? "" : "; ", f.name, f.error);
  }
  return fmt::format("the default viewer plugins could not be installed: {}; built-in views are used", causes);
}

void start_default_plugins(const boost::asio::any_io_executor& executor, const AppConfig& settings) {
  if (!claim_default_install()) return;
  // The strings are taken by value so that the coroutine owns them after the caller's settings are
  // gone. The lambda captures nothing, since its closure does not outlive this function.
  auto task = [](std::string registry_url, std::string plugins_dir) -> boost::asio::awaitable<void> {
    auto failures = co_await install_missing_defaults(std::move(registry_url), plugins_dir, std::cerr);
    InstallState& s = state();
    // Locked only after the co_await, so the mutex is not held while the install is suspended.
    std::lock_guard lock(s.mutex);
    s.failures = std::move(failures);
  };
  boost::asio::co_spawn(executor, task(settings.registry_url, settings.full_plugins_dir()), boost::asio::detached);
}

std::optional<std::string> take_default_plugins_note() {
  InstallState& s = state();
  std::lock_guard lock(s.mutex);
  // Asking too early returns nothing without setting told, so a later call can still deliver the
  // note.
  if (!s.failures || s.failures->empty() || s.told) return std::nullopt;
  s.told = true;
  return default_plugins_note(*s.failures);
}

std::string with_default_plugins_note(std::string answer) {
  auto note = take_default_plugins_note();
  if (!note) return answer;
  const auto line_end = answer.find('\n');
  const std::string paragraph = fmt::format("\n\nNote: {}.", *note);
  if (line_end == std::string::npos) return answer + paragraph;
  // Inserted before the line feed, not after it: "A\nB" becomes "A", an empty line, the note, then
  // "B".
  answer.insert(line_end, paragraph);
  return answer;
}

}  // namespace brindlex
