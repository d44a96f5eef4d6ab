// Test-only: holds an MCP daemon handle the way the desktop application does, so end-to-end
// tests can reach the daemon. Not part of the product.
//
//   brindlex_daemon_harness [--port N] [--keep-alive-ms N]
//
// Prints one JSON line once the daemon has settled ({"url", "token", "bound_port",
// "configured_port"} or {"failure"}), then reads commands from standard input, one a line:
// "restart" drops the handle and starts a new daemon on the same port (another JSON line);
// "quit" or the end of input stops the daemon, waits for its thread and exits.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/platform.hpp"
#include "server/daemon.hpp"

using namespace brindlex;

namespace {

void report(const McpDaemonHandle& handle) {
  for (int i = 0; i < 400 && !handle.is_settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  nlohmann::ordered_json out;
  if (auto info = handle.info()) {
    out["url"] = info->url;
    out["token"] = info->token;
    out["bound_port"] = info->bound_port;
    out["configured_port"] = info->configured_port;
  } else if (auto failure = handle.failure()) {
    out["failure"] = failure->message;
  } else {
    out["failure"] = "not settled";
  }
  std::cout << out.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();  // as the program does at start
  brindlex::platform::allocator_arena_per_core();
  std::uint16_t port = 0;
  DaemonOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port")
      port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
    else if (flag == "--keep-alive-ms")
      options.keep_alive = std::chrono::milliseconds(std::stoi(argv[i + 1]));
  }
  std::optional<McpDaemonHandle> handle = McpDaemonHandle::start(port, options);
  report(*handle);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "restart") {
      handle.reset();
      handle = McpDaemonHandle::start(port, options);
      report(*handle);
    } else if (line == "quit") {
      break;
    }
  }
  handle.reset();
  std::cout << "{\"stopped\":true}" << std::endl;
  return 0;
}
