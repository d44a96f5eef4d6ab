// Test-only desktop application: the real window and shell, with the cloud requests sent to the
// stand-in at $BRINDLEX_AWS_ENDPOINT (its waits shortened) and GitHub's API at $BRINDLEX_GITHUB_API.
#include <chrono>
#include <cstdlib>
#include <string>

#include "cloud/testing.hpp"
#include "desktop/shell.hpp"
#include "tools/github.hpp"

int main() {
  if (const char* endpoint = std::getenv("BRINDLEX_AWS_ENDPOINT")) {
    brindlex::aws::testing::set_endpoint(std::string(endpoint));
    brindlex::aws::testing::set_retry_base(std::chrono::milliseconds(10));
    brindlex::aws::testing::set_poll_scale(0.001);
  }
  if (const char* github = std::getenv("BRINDLEX_GITHUB_API")) brindlex::set_github_bases_for_testing(github, "");
  brindlex::run_gui();
}
