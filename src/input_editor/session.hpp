#pragma once
// The input editor's entry: the one input session of the process, and opening its page.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "base/result.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {

// The input editor's session: the settings copy it works with (cloud machine in place of the SSH
// target when the settings select it), the pipeline's directory on the analysis machine, and a
// one-line description per configuration key.
struct InputSession {
  AppConfig config;
  std::string pipeline_dir;
  std::map<std::string, std::string> descriptions;
};

// The one session of the process; none until the editor is first opened.
Cell<std::optional<InputSession>>& input_session_lock();

// Replaces the input session (with a fresh id), starts the viewer server unless it runs and opens
// "/input" in the browser; the page address "http://127.0.0.1:{port}/input". Errors:
// ensure_server's, "Failed to open browser: {}". The session stays in place on either error.
boost::asio::awaitable<Result<std::string>> show_input_config(AppConfig config, std::string pipeline_dir,
                                                              std::map<std::string, std::string> descriptions);

// The session as it is now, with the id it was given, copied under the session lock. The page
// sends the id back with a save, so a tab opened for an earlier session never writes into the
// pipeline of a later one.
struct CurrentInputSession {
  InputSession session;
  std::string id;
};
std::optional<CurrentInputSession> current_input_session();

}  // namespace brindlex::viewer
