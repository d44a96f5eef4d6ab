// The remote-command face, against the SSH test host.
#include "ssh/remote.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex::test {
namespace {

// Runs commands on the test host through remote::run and checks the three parts of its answer: the
// cleaned output, the exit status, and the failure when no connection can be made. A non-zero exit
// is still a result; only a command that could not be carried out comes back as an error.
TEST(RemoteCommands, OutputIsCleanedStatusKeptAndErrorsPassThrough) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);

  // Of two JSON objects run together on a line, cleaning keeps the last, and the final line feed
  // goes too. Exit status 4 arrives beside the output.
  auto cleaned = run_to_end(remote::run(config, "printf '{\"a\":1}{\"b\":2}\\n'; exit 4"));
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_EQ(*cleaned, (RemoteOutput{"{\"b\":2}", 4}));

  // The third argument becomes standard input. cat prints it without a line feed, yet the text
  // from standard error starts on a line of its own with its leading space kept.
  auto fed = run_to_end(remote::run(config, "cat; echo ' end' >&2", "in'put"));
  ASSERT_TRUE(fed.has_value()) << fed.error();
  EXPECT_EQ(*fed, (RemoteOutput{"in'put\n end", 0}));

  AppConfig unreachable = config;
  unreachable.ssh_port = 1;
  auto refused = run_to_end(remote::run(unreachable, remote::shell_command_line("true", true)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SshFailureKind::never_ran) << refused.error().text;
  // Tells a failed connection from a refused value: both are never_ran, but only the second names
  // a value.
  EXPECT_EQ(refused.error().unquotable, std::nullopt);
}

// Nothing is asked of the host for a command that cannot run as asked: no host set, or a value
// that could not be quoted, wherever it ended up (nested shells, standard input, the picked shell,
// a stream). The failure carries that value, so the caller can name it.
TEST(RemoteCommands, RefusedBeforeAnythingRuns) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);
  const std::string dir = host.make_remote_dir("face-refusal");
  const std::string marker = dir + "/ran";
  const std::string value = "/srv/a\nb";
  // Goes first in the commands below, so one that ran even in part would leave the marker behind.
  const std::string touch = "touch " + quote_word(marker) + "; ";
  const std::string quoted = quote_word(value);
  // An unexpected success gives a default RemoteFailure, so error() is not called on a result that
  // holds a value.
  auto failure_of = [](const auto& result) { return result ? RemoteFailure{} : result.error(); };

  // The same value quoted once, twice, and inside a further shell layer. The failure must still
  // carry the original text, not a requoted form.
  const std::string commands[] = {
      touch + "ls -- " + quoted,
      touch + "sh -c " + quote_command("cd /tmp && cat -- " + quoted),
      remote::shell_command_line(touch + "sh -c " + quote_command("ls " + quoted), true),
  };
  for (const std::string& command : commands) {
    auto ran = run_to_end(remote::run(config, command));
    ASSERT_FALSE(ran.has_value()) << ran->output;
    EXPECT_EQ(ran.error().kind, SshFailureKind::never_ran);
    EXPECT_EQ(ran.error().unquotable, value);
    EXPECT_EQ(ran.error().text, "a value holding a line feed, carriage return or NUL cannot be quoted");
  }
  // The command line itself is sound here; the value arrives in the script fed to sh.
  auto fed = run_to_end(remote::run(config, touch + "sh", "ls -- " + quoted + "\n"));
  EXPECT_EQ(failure_of(fed).unquotable, value);
  auto shell = run_to_end(remote::run_in_shell(config, touch + "ls " + quoted, false));
  EXPECT_EQ(failure_of(shell).unquotable, value);
  auto timed = run_to_end(remote::run_within(config, touch + "ls " + quoted, 30));
  EXPECT_EQ(failure_of(timed).unquotable, value);
  // The path goes in raw, since read_range does its own quoting.
  auto range = run_to_end(remote::read_range(config, value, 0, 4));
  EXPECT_EQ(failure_of(range).unquotable, value);
  EXPECT_EQ(failure_of(range).kind, SshFailureKind::never_ran);
  // A NUL that no quoting brought is refused all the same.
  auto raw = run_to_end(remote::run(config, touch + std::string("echo a\0b", 8)));
  // The length 8 keeps the NUL inside the command. No quoted value stands behind it, so only the
  // kind is checked.
  EXPECT_EQ(failure_of(raw).kind, SshFailureKind::never_ran);

  AppConfig no_host = config;
  // A host of blanks counts as not set.
  no_host.ssh_host = " ";
  auto nowhere = run_to_end(remote::run(no_host, touch + "true"));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind, SshFailureKind::never_ran);
  EXPECT_EQ(nowhere.error().text,
            "no SSH host is set (set up the SSH server or the cloud machine in the Brindlex app)");

  // None of them ran: the marker was never made.
  auto seen = run_to_end(remote::run(config, "test -e " + quote_word(marker) + " && echo made || echo absent"));
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(seen->output, "absent");
}

TEST(RemoteRange, BytesAsTheyAreUpToTheFilesEnd) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);
  // The space and the quote in the folder's name make read_range quote its path correctly.
  const std::string dir = host.make_remote_dir("range o'read");
  ASSERT_EQ(host.run_as_user("printf 'ab\\0\\377\\ncd' > " + quote_word(dir + "/f")).status, 0);
  const std::string file = dir + "/f";

  struct Case {
    std::uint64_t start, count;
    std::string bytes;
  };
  // The file holds 7 bytes. From 5, a count of 100 gives the 2 that remain; a start at 7 or a
  // count of 0 gives an empty success. The stretch from 2 ends in a line feed, which must survive,
  // unlike in run's cleaned output.
  for (const Case& c : {Case{0, 7, std::string("ab\0\377\ncd", 7)}, Case{2, 3, std::string("\0\377\n", 3)},
                        Case{5, 100, "cd"}, Case{7, 4, ""}, Case{3, 0, ""}}) {
    auto read = run_to_end(remote::read_range(config, file, c.start, c.count));
    ASSERT_TRUE(read.has_value()) << c.start << "+" << c.count << ": " << read.error();
    EXPECT_EQ(*read, c.bytes) << c.start << "+" << c.count;
  }

  auto missing = run_to_end(remote::read_range(config, dir + "/none", 0, 4));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text.starts_with("SSH error: ") && missing.error().text.find("none") != std::string::npos)
      << missing.error();
  // The host was reached and the read itself failed, hence failed and not never_ran.
  EXPECT_EQ(missing.error().kind, SshFailureKind::failed);
}

TEST(RemoteCommands, ShellCommandsReachTheShellAsWrittenAndKeepTheirStatus) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);
  auto run = [&](std::string command, bool login) {
    auto out = run_to_end(remote::run_in_shell(config, std::move(command), login));
    EXPECT_TRUE(out.has_value()) << out.error();
    // The status -2 keeps a failed run from passing for the empty command below, which expects no
    // output and status 0.
    return out.value_or(RemoteOutput{"", -2});
  };
  auto quoted = run("printf '%s' \"it's\"; printf ' %s' 'a b'", false);
  EXPECT_EQ(quoted.output, "it's a b");
  // The lines run as one script: x set on the first is still there on the second, and nothing
  // expands it earlier.
  EXPECT_EQ(run("x=1\necho $((x + 1))\necho done", false).output, "2\ndone");
  auto empty = run("", false);
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.exit_status, 0);
  auto three = run("echo failing; exit 3", false);
  EXPECT_EQ(three.output, "failing");
  EXPECT_EQ(three.exit_status, 3);
  EXPECT_EQ(run("shopt -q login_shell && echo login || echo plain", true).output, "login");
  // Without a login shell the text runs under /bin/sh itself, which has no shopt.
  EXPECT_EQ(run("shopt -q login_shell 2>/dev/null && echo login || echo plain", false).output, "plain");
  EXPECT_EQ(run("echo '{\"a\":1}{\"b\":2}'", false).output, "{\"b\":2}");
  // Unlike quote_word, quote_command accepts a line feed and keeps it as it is. A single quote
  // closes the word, adds an escaped quote and opens it again.
  EXPECT_EQ(quote_command("a'b\nc"), "'a'\\''b\nc'");
}

}  // namespace
}  // namespace brindlex::test
