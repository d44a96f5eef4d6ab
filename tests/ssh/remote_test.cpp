// The shared awaitable remote commands, against the SSH test host.
#include "ssh/remote.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex::test {
namespace {

TEST(RemoteCommands, OutputIsCleanedStatusKeptAndErrorsPassThrough) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);

  auto cleaned = run_to_end(ssh_run_command(config, "printf '{\"a\":1}{\"b\":2}\\n'; exit 4"));
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_EQ(*cleaned, (RemoteOutput{"{\"b\":2}", 4}));

  auto fed = run_to_end(ssh_run_command(config, "cat; echo ' end' >&2", "in'put"));
  ASSERT_TRUE(fed.has_value()) << fed.error();
  EXPECT_EQ(*fed, (RemoteOutput{"in'put\n end", 0}));

  AppConfig unreachable = config;
  unreachable.ssh_port = 1;
  auto refused = run_to_end(ssh_run_checked(unreachable, bash_command_line("true", true)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SshFailureKind::never_ran) << refused.error().message;
}

TEST(RemoteRange, BytesAsTheyAreUpToTheFilesEnd) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);
  const std::string dir = host.make_remote_dir("range o'read");
  ASSERT_EQ(host.run_as_user("printf 'ab\\0\\377\\ncd' > " + quote_word(dir + "/f")).status, 0);
  const std::string file = dir + "/f";

  struct Case {
    std::uint64_t start, count;
    std::string bytes;
  };
  for (const Case& c : {Case{0, 7, std::string("ab\0\377\ncd", 7)}, Case{2, 3, std::string("\0\377\n", 3)},
                        Case{5, 100, "cd"}, Case{7, 4, ""}, Case{3, 0, ""}}) {
    auto read = run_to_end(read_remote_range(config, file, c.start, c.count));
    ASSERT_TRUE(read.has_value()) << c.start << "+" << c.count << ": " << read.error();
    EXPECT_EQ(*read, c.bytes) << c.start << "+" << c.count;
  }

  auto missing = run_to_end(read_remote_range(config, dir + "/none", 0, 4));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("SSH error: ") && missing.error().find("none") != std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace brindlex::test
