// ssh_exec with standard input, against the SSH test host.
#include <gtest/gtest.h>

#include "ssh/pool.hpp"
#include "core/config.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex {
namespace {

TEST(SshExecInput, InputReachesTheCommandAndIsThenClosed) {
  auto& host = test::TestHost::get();
  test::TempHome home;
  const AppConfig config = host.config(test::AuthKind::Key);

  auto secret = ssh::exec(config, "IFS= read -r v; printf '%s|' \"$v\"; cat", "s3cr3t 'x'\nrest");
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(secret->output, "s3cr3t 'x'|rest");
  EXPECT_EQ(secret->exit_status, 0);

  // More than one channel window, and a command that reads to the end.
  const std::string big(3 * 1024 * 1024 + 7, 'a');
  auto counted = ssh::exec(config, "wc -c", big);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->output, std::to_string(big.size()) + "\n");

  // Without input the command sees its end at once, as with the plain call.
  auto none = ssh::exec(config, "cat; echo done", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->output, "done\n");
}

}  // namespace
}  // namespace brindlex
