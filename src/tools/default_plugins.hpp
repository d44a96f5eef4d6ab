#pragma once
// The default viewer plugins for a process that has no desktop start (an assistant's
// `--mcp-server`): the first result view starts their install in the background, and a failed
// install is told once, in the first result view that finds it ended.
#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "plugins/installer.hpp"

namespace brindlex {

// Starts the install on `executor` unless this process already started one; never waits.
void start_default_plugins(const boost::asio::any_io_executor& executor, const AppConfig& settings);

// "the default viewer plugins could not be installed: …; built-in views are used" once the
// install ended with failures, the first time it is asked; none otherwise.
std::optional<std::string> take_default_plugins_note();

// `answer` with the note of take_default_plugins_note, when there is one, after its first line.
std::string with_default_plugins_note(std::string answer);

// The note's text for a list of failures (one error for all when they share it).
std::string default_plugins_note(const std::vector<DefaultInstallFailure>& failures);

}  // namespace brindlex
