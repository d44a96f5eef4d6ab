// ssh_exec against the servers and accounts users have: other login shells with printing start-up
// files, start-up files that trace, move stderr or trap EXIT, login shells that run no command,
// low MaxSessions, keyboard-interactive PAM, keys with a passphrase (real sshd instances and the
// shell accounts of tests/support/test_host.hpp).
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh/remote.hpp"
#include "core/config.hpp"
#include "ssh/pool.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "support/ssh_test_support.hpp"

namespace brindlex {
namespace {

class SshServers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell accounts' sessions of this test keep their temporary files here: the matrix's
    // sessions of the same accounts meanwhile use /tmp.
    std::string dir = "/tmp/brindlex-sh-tmp.XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ::chmod(dir.c_str(), 01777);
    tmpdir = dir;
  }
  void TearDown() override {
    if (!tmpdir.empty()) host.run_as_root("rm -rf " + quote_word(tmpdir));
  }
  std::unique_ptr<test::SshServer> shell_accounts_sshd() const {
    return host.start_private_sshd(host.shell_accounts_sshd_config(tmpdir));
  }
  AppConfig account(const test::SshServer& sshd, const std::string& name) const {
    AppConfig cfg = host.config(AuthKind::Key, sshd.port());
    cfg.ssh_user = host.shell_account(name);
    return cfg;
  }
  // The session watchers' folders of `user` that this test's sessions made.
  std::string watch_folders(const std::string& user) const {
    return host.run_as_root("find " + quote_word(tmpdir) + " -maxdepth 1 -name 'brindlex-watch.*' -user " + quote_word(user))
        .output;
  }
  // The command is parsed by /bin/sh and its output is its own, byte for byte, on every road:
  // ssh_exec, with input, ssh_exec_into, a range read, the viewer's bash -l runner.
  // `errors_kept`: false where a start-up file sends standard error elsewhere (OpenSSH's client
  // gets none of it either).
  void expect_only_the_commands_output(const AppConfig& cfg, const std::string& startup_env,
                                       bool errors_kept = true) const {
    const std::string err = errors_kept ? "\nerr\n" : "";
    const std::string sh = test::run_local("readlink -f /bin/sh").output;
    // Quotes, $, backticks, backslashes, ! and a line break: what tcsh and fish read otherwise.
    auto out = ssh::exec(cfg,
                        "readlink -f /proc/$$/exe; printf '%s|' \"$BRINDLEX_STARTUP\" 'a'\\''b' \"`echo tick`\" "
                        "\"$(printf %s '$x \\\\ !!')\"\necho; echo err >&2; exit 3");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->output, sh + startup_env + "|a'b|tick|$x \\\\ !!|\n" + err);
    EXPECT_EQ(out->exit_status, 3);

    auto fed = ssh::exec(cfg, "cat; echo done", "in'put\n");
    ASSERT_TRUE(fed.has_value()) << fed.error();
    EXPECT_EQ(fed->output, "in'put\ndone\n");

    // A text longer than the shell reads line by line, holding the token-free end of a line.
    auto long_text = ssh::exec(cfg, "printf %s " + std::string(20000, 'y') + " | wc -c");
    ASSERT_TRUE(long_text.has_value()) << long_text.error();
    EXPECT_EQ(long_text->output, "20000\n");

    std::string buffer(16, '.');
    auto into = ssh::exec_into(cfg, "printf 'a\\0\\377b'; printf e >&2", buffer);
    ASSERT_TRUE(into.has_value()) << into.error();
    EXPECT_EQ(std::string(buffer.data(), into->size), std::string("a\0\377b", 4));
    EXPECT_EQ(into->err, errors_kept ? "e" : "");

    const std::string file = "/tmp/brindlex-range-" + cfg.ssh_user + "-" + std::to_string(::getpid());
    ASSERT_EQ(host.run_as_root("printf 'ab\\0\\377cd' > " + quote_word(file)).status, 0);
    auto range = test::run_to_end(remote::read_range(cfg, file, 1, 4));
    host.run_as_root("rm -f " + quote_word(file));
    ASSERT_TRUE(range.has_value()) << range.error();
    EXPECT_EQ(*range, std::string("b\0\377c", 4));

    for (bool login : {true, false}) {
      auto inner = test::run_to_end(remote::run_in_shell(cfg, "echo \"$0\"; echo inner >&2", login));
      ASSERT_TRUE(inner.has_value()) << inner.error();
      // A login shell is bash where the host has it; otherwise the channel's own /bin/sh runs it.
      const std::string shell = login ? "bash" : "/bin/sh";
      EXPECT_EQ(inner->output, errors_kept ? shell + "\n\ninner" : shell) << login;
    }
    // Start-up output no longer keeps the session's watcher from starting.
    EXPECT_NE(watch_folders(cfg.ssh_user), "");
  }
  TestHost& host = TestHost::get();
  test::TempHome home;
  std::string tmpdir;
};

// Whatever the login shell, and whatever its start-up files print, the command runs under /bin/sh
// with only its own output.
TEST_F(SshServers, EveryLoginShellRunsTheCommandUnderShWithOnlyItsOutput) {
  auto sshd = shell_accounts_sshd();
  struct Case {
    std::string shell;
    std::string startup_env;  // what its start-up file exported; dash and mksh read none for -c
  } cases[] = {{"bash", "bash"}, {"zsh", "zsh"}, {"dash", ""}, {"mksh", ""}, {"tcsh", "tcsh"}, {"fish", "fish"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    expect_only_the_commands_output(account(*sshd, c.shell), c.startup_env);
  }
  // The watchers leave nothing behind once their sessions end.
  sshd.reset();
  for (const auto& c : cases)
    EXPECT_TRUE(eventually([&] { return watch_folders(host.shell_account(c.shell)).empty(); })) << c.shell;
}

// Start-up files that trace the shell (set -x, also through BASH_ENV), move its standard error to
// a file, trap EXIT to print, put BusyBox's tools first on PATH or switch to a UTF-8 locale change
// nothing of what a command answers.
TEST_F(SshServers, StartUpFilesThatChangeTheShellChangeNoAnswer) {
  auto sshd = shell_accounts_sshd();
  const std::string names[] = {"trace", "errlog", "exittrap", "busybox", "utf8"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    expect_only_the_commands_output(account(*sshd, name), "", name != "errlog");
  }
  sshd.reset();
  for (const auto& name : names)
    EXPECT_TRUE(eventually([&] { return watch_folders(host.shell_account(name)).empty(); })) << name;
}

// A syntax error is the command's failure; a server that runs something else in place of the
// line (the login shell could not run it) is never taken for the command's success.
TEST_F(SshServers, ACommandThatDidNotRunIsNoSuccess) {
  auto sshd = shell_accounts_sshd();
  auto broken = ssh::exec(account(*sshd, "fish"), "if then");
  ASSERT_TRUE(broken.has_value()) << broken.error();
  EXPECT_NE(broken->exit_status, 0);
  EXPECT_THAT(broken->output, HasSubstr("then"));

  // Hosts that run no command they are handed: the answer says so with what the host said, and
  // asking again gets the same.
  auto forced = host.start_private_sshd("ForceCommand echo forced");
  auto closed = host.start_private_sshd("ForceCommand bash -c \"$SSH_ORIGINAL_COMMAND\" </dev/null");
  struct Refusal {
    std::string name;
    AppConfig cfg;
    std::string said;
  } refusals[] = {
      {"ForceCommand", host.config(AuthKind::Key, forced->port()),
       "Exec error: the login shell did not run the command: forced"},
      {"rbash", account(*sshd, "rbash"), "restricted"},
      {"nologin", account(*sshd, "nologin"), "This account is currently not available"},
      {"input closed", host.config(AuthKind::Key, closed->port()), "input"},
  };
  for (const auto& r : refusals) {
    auto out = ssh::exec_checked(r.cfg, "echo hi");
    ASSERT_FALSE(out.has_value()) << r.name << ": " << out->output;
    EXPECT_EQ(out.error().kind, SshFailureKind::refused) << r.name << ": " << out.error().message;
    EXPECT_THAT(out.error().message, HasSubstr(r.said)) << r.name;
  }
}

// A connection that refuses a channel holds no more: the command waits for one, there or on
// another connection, and never fails for it. With one channel per connection neither the
// watcher nor a spare shell may keep it.
TEST_F(SshServers, EveryCallSucceedsWhateverTheChannelLimit) {
  for (int limit : {1, 2, 3, 10}) {
    SCOPED_TRACE("MaxSessions " + std::to_string(limit));
    auto sshd = host.start_private_sshd("MaxSessions " + std::to_string(limit));
    const AppConfig cfg = host.config(AuthKind::Key, sshd->port());
    std::vector<std::string> outputs(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
      threads.emplace_back([&, i] {
        auto r = ssh::exec(cfg, "sleep 0.2; echo " + std::to_string(i));
        outputs[i] = r ? r->output : r.error();
      });
    for (int i = 12; i < 16; ++i)
      threads.emplace_back([&, i] {
        std::string buffer(8, '\0');
        auto r = ssh::exec_into(cfg, "printf into" + std::to_string(i), buffer);
        outputs[i] = r ? buffer.substr(0, r->size) : r.error();
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
    for (int i = 12; i < 16; ++i) EXPECT_EQ(outputs[i], "into" + std::to_string(i));
    // Bounded: no more connections than the pool's.
    EXPECT_LE(sshd->accepted_connections(), 4);
    // A command after the rush, on what was learned.
    auto after = ssh::exec(cfg, "echo after");
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->output, "after\n");
  }
}

// PAM asks "Password: " through keyboard-interactive; the saved password answers it.
TEST_F(SshServers, PasswordAnswersKeyboardInteractivePrompts) {
  auto sshd = host.start_private_sshd("PasswordAuthentication no\nKbdInteractiveAuthentication yes\nUsePAM yes");
  AppConfig cfg = host.config(AuthKind::Password, sshd->port());
  auto out = ssh::exec(cfg, "id -un");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, host.user() + "\n");

  auto wrong_server = host.start_private_sshd("PasswordAuthentication no\nKbdInteractiveAuthentication yes\nUsePAM yes");
  cfg = host.config(AuthKind::Password, wrong_server->port());
  cfg.ssh_auth = SshAuth::password(host.password() + "x");
  auto wrong = ssh::exec(cfg, "true");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error(), StartsWith("Password auth failed: "));
  EXPECT_THAT(wrong.error(), Not(HasSubstr("attempts")));
  EXPECT_EQ(wrong_server->accepted_connections(), 1);
}

// A key the settings cannot open (they hold no passphrase) says so at once and points to the
// agent, whatever the key's format.
TEST_F(SshServers, KeyWithAPassphrasePointsToTheAgent) {
  auto sshd = host.start_private_sshd();
  struct Case {
    std::string name, options;
  } cases[] = {{"openssh", "-t ed25519"}, {"pem", "-t rsa -b 2048 -m PEM"}, {"pkcs8", "-t ecdsa -m PKCS8"}};
  for (const auto& c : cases) {
    const auto key = home.path() / ("key_" + c.name);
    auto made = test::run_local("ssh-keygen -q " + c.options + " -N 'secret phrase' -f " + quote_word(key.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    AppConfig cfg = host.config(AuthKind::Key, sshd->port());
    cfg.ssh_auth = SshAuth::key(key.string());
    auto out = ssh::exec_checked(cfg, "true");
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message, "Key auth failed: the private key " + key.string() +
                                       " is protected by a passphrase; add it to the SSH agent (ssh-add) and choose "
                                       "agent authentication")
        << c.name;
    EXPECT_EQ(out.error().kind, SshFailureKind::never_ran);
  }
  EXPECT_EQ(sshd->accepted_connections(), 3);
}

}  // namespace
}  // namespace brindlex
