// Test-only: `brindlex --mcp-server` with GitHub's REST API and raw-file addresses pointed at a
// local stand-in (BRINDLEX_TEST_GITHUB_API, BRINDLEX_TEST_GITHUB_RAW), so end-to-end tests can
// drive the sharing tools through a real MCP client, and with viewer hand-off codes that expire
// after BRINDLEX_TEST_HANDOFF_MS milliseconds when that is set. Not part of the product.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/platform.hpp"
#include "server/cli.hpp"
#include "tools/github.hpp"
#include "viewer/viewer.hpp"

int main() {
  brindlex::platform::limit_allocator_caches();
  const char* api = std::getenv("BRINDLEX_TEST_GITHUB_API");
  const char* raw = std::getenv("BRINDLEX_TEST_GITHUB_RAW");
  brindlex::set_github_bases_for_testing(api ? api : "", raw ? raw : "");
  if (const char* ms = std::getenv("BRINDLEX_TEST_HANDOFF_MS"))
    brindlex::viewer::set_handoff_lifetime(std::chrono::milliseconds(std::atoll(ms)));
  const int status = brindlex::run_mcp_stdio(std::cerr);
  if (status != 0) std::_Exit(status);
  return status;
}
