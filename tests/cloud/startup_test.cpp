// The start-up script every new machine gets is the one the build made, carrying the shipped
// set-up script byte for byte under its SHA-256 (tests/e2e run that file for real).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cloud/sigv4.hpp"
#include "cloud/vm.hpp"
#include "support/source_path.hpp"

namespace brindlex::aws {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(StartupScript, IsTheBuiltFileCarryingTheShippedSetUpScriptUnderItsDigest) {
  ASSERT_FALSE(env("BRINDLEX_BUILD_DIR").empty());
  const std::string built = slurp(env("BRINDLEX_BUILD_DIR") + "/generated/cloud/startup.sh");
  const std::string setup = slurp(test::source_path("dist/setup.sh").string());
  ASSERT_FALSE(setup.empty());
  const std::string script(startup_script());
  EXPECT_EQ(script, built);
  EXPECT_TRUE(script.starts_with("#!/bin/bash\n"));
  EXPECT_NE(script.find("\nSETUP_SHA256=\"" + sha256_hex(setup) + "\"\n"), std::string::npos);
  EXPECT_NE(script.find("<<'BRINDLEX_SETUP_SCRIPT'\n" + setup + "BRINDLEX_SETUP_SCRIPT\n"), std::string::npos);
  EXPECT_EQ(script.find("@SETUP_"), std::string::npos) << "a token of the template is left";
  EXPECT_LE(script.size(), 16384u) << "EC2 takes at most 16 KB of user data";
}

}  // namespace
}  // namespace brindlex::aws
