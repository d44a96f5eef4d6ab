#pragma once
// The desktop application: the window, the tray and the MCP daemon they hold.

namespace brindlex {

// Runs the desktop application. It never returns.
[[noreturn]] void run_gui();

}  // namespace brindlex
