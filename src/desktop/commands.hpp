#pragma once
// The window's own commands: what the page calls by name with a JSON object of arguments, the
// shell services they need, and the managed state they share.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "server/daemon.hpp"

namespace brindlex::desktop {

// One answer to the page: a value as JSON text, or an error text.
struct Answer {
  bool ok = true;
  std::string text;

  static Answer value(const nlohmann::ordered_json& v) { return {true, v.dump()}; }
  static Answer null() { return {true, "null"}; }
  static Answer error(std::string message) { return {false, std::move(message)}; }
  template <class T>
  static Answer from(const Result<T>& r) {
    if (!r) return error(r.error());
    if constexpr (std::is_void_v<T>) return null();
    else return value(nlohmann::ordered_json(*r));
  }
};

// The arguments of one call: a JSON value, or none when the call carried raw bytes.
struct Args {
  std::optional<nlohmann::json> json;
};

// What the commands need of the desktop shell. The GTK shell implements it; tests fake it.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Hides the window "main" (main thread).
  virtual Result<void> hide_window() = 0;
  // Sends a window event to the page; callable from any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The shell's async runtime, where task commands and background tasks run.
  virtual boost::asio::any_io_executor runtime() = 0;
  // Asks the user for a file with the system's file chooser, opened in `start_dir` (main
  // thread): its path, or none when the user cancels.
  virtual Result<std::optional<std::string>> pick_file(std::string_view title, std::string_view start_dir) = 0;
};

// The managed state: the running MCP daemon. Its lock is taken on the main thread only and
// always before the daemon's own.
struct AppState {
  std::mutex mutex;
  std::optional<McpDaemonHandle> daemon;
};

class DeviceLogin;

struct CommandContext {
  AppState& state;
  ShellServices& shell;
  DeviceLogin& login;
};

using Reply = std::function<void(Answer)>;

// Runs the named command. False (and no reply) when the name is none of the window's commands;
// true otherwise, with exactly one reply: at once for main-thread commands, from the runtime for
// task commands.
bool dispatch(CommandContext& ctx, std::string_view name, const Args& args, Reply reply);

// True for the 33 command names.
bool is_command(std::string_view name);

}  // namespace brindlex::desktop
