#pragma once
// The --mcp-server mode: one MCP session on the process's standard input and output.
#include "core/config.hpp"
#include "base/result.hpp"

namespace brindlex {

// Serves until the client closes standard input (success) or the session fails to start (the
// failure's text; "failed to create runtime: {}" when the runtime cannot be built). Standard
// output carries protocol messages only: anything else the process writes there goes to
// standard error while serving. When the input ends, remote commands still running are cancelled
// (their channels closed, which ends them on the host), waiting at most 1.5 s for them.
Result<void> serve_stdio(AppConfig config);

}  // namespace brindlex
