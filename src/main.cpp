// The process entry: chooses the mode from the command line and nothing else.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/exit_cleanup.hpp"
#include "base/platform.hpp"
#include "desktop/shell.hpp"
#include "server/cli.hpp"

int main(int argc, char** argv) {
  brindlex::platform::limit_allocator_caches();
  // Arguments are compared as bytes, so one that is not UTF-8 simply matches no flag.
  std::vector<std::string> args(argv, argv + argc);
  switch (brindlex::choose_mode(args)) {
    case brindlex::CliMode::McpServer: {
      const int status = brindlex::run_mcp_stdio(std::cerr);
      // The process ends at once, without waiting for blocking work still on the pool (a
      // connection being opened, a download): the client has gone.
      std::cerr.flush();
      brindlex::exit_cleanup::remove_all();
      std::_Exit(status);
    }
    case brindlex::CliMode::Register: return brindlex::run_register(std::cout, std::cerr);
    case brindlex::CliMode::Unregister: return brindlex::run_unregister(std::cout, std::cerr);
    case brindlex::CliMode::Status: return brindlex::run_status(std::cout);
    case brindlex::CliMode::Help: return brindlex::run_help(std::cout);
    case brindlex::CliMode::Version:
      std::cout << brindlex::version_text() << std::flush;
      return 0;
    case brindlex::CliMode::UnknownFlag: return brindlex::run_unknown_flag(args, std::cerr);
    case brindlex::CliMode::Gui:
      brindlex::platform::allocator_arena_per_core();  // the window runs the MCP daemon
      brindlex::run_gui();
  }
  return 0;
}
