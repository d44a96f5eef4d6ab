// ssh_exec against a real OpenSSH server (tests/support/test_host.hpp).
#include "ssh/pool.hpp"
#include "ssh/channel.hpp"  // the engine's settings the tests change
#include "core/config.hpp"

#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/latency_relay.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "support/ssh_test_support.hpp"

namespace brindlex {
namespace {

using ::testing::EndsWith;
using Clock = std::chrono::steady_clock;

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override { ssh::set_session_timeout(std::chrono::seconds(30)); }
  void TearDown() override { ssh::set_session_watcher(true); }
  TestHost& host = TestHost::get();
  test::TempHome home;
};

std::string own_known_hosts(const test::TempHome& home) { return test::read_file(home.app_dir() / "known_hosts"); }

// The server's public host key, "ssh-ed25519 AAAA...".
std::string server_key(const test::SshServer& sshd) {
  std::string pub = test::read_file(sshd.dir() / "ssh_host_ed25519_key.pub");
  auto second_space = pub.find(' ', pub.find(' ') + 1);
  return pub.substr(0, second_space);
}

TEST_F(SshTest, EachAuthenticationKindRunsACommand) {
  for (AuthKind kind : {AuthKind::Password, AuthKind::Key, AuthKind::Agent}) {
    // A server of its own per kind: a cached session would skip authentication.
    auto sshd = host.start_private_sshd();
    auto out = ssh::exec(host.config(kind, sshd->port()), "id -un");
    ASSERT_TRUE(out.has_value()) << static_cast<int>(kind) << ": " << out.error();
    EXPECT_EQ(out->output, host.user() + "\n");
    EXPECT_EQ(out->exit_status, 0);
  }
}

TEST_F(SshTest, ChangedAuthenticationKeepsTheCachedSession) {
  auto sshd = host.start_private_sshd();
  ASSERT_TRUE(ssh::exec(host.config(AuthKind::Key, sshd->port()), "true").has_value());
  AppConfig wrong = host.config(AuthKind::Password, sshd->port());
  wrong.ssh_auth = SshAuth::password("not-the-password");
  auto out = ssh::exec(wrong, "echo still");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, "still\n");
  EXPECT_EQ(sshd->accepted_connections(), 1);
}

// Sessions are kept by where they lead: an alias of the configuration and the address it names
// share one connection.
TEST_F(SshTest, AnAliasAndTheAddressItNamesShareOneConnection) {
  auto sshd = host.start_private_sshd();
  AppConfig direct = host.config(AuthKind::Key, sshd->port());
  test::write_file(home.path() / ".ssh" / "config", "Host bx-alias\n  HostName " + direct.ssh_host + "\n  Port " +
                                                      std::to_string(sshd->port()) + "\n  User " + direct.ssh_user + "\n");
  ASSERT_TRUE(ssh::exec(direct, "true").has_value());
  AppConfig alias = direct;
  alias.ssh_host = "bx-alias";
  alias.ssh_port = 22;
  alias.ssh_user = "";
  auto out = ssh::exec(alias, "echo through-the-alias");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, "through-the-alias\n");
  EXPECT_EQ(sshd->accepted_connections(), 1);
}

// The server's refusal is its answer: asking twice more would only be refused twice more.
TEST_F(SshTest, RefusedPasswordOrKeyFailsAtOnce) {
  const auto other_key = home.path() / "other_key";
  auto made = test::run_local("ssh-keygen -q -t ed25519 -N '' -f '" + other_key.string() + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  struct Case {
    SshAuth auth;
    std::string error;
  } cases[] = {
      {SshAuth::password(host.password() + "x"), "Password auth failed: the server refused the password for user "},
      {SshAuth::key(other_key.string()),
       "Key auth failed: the server refused every key offered for user "},
  };
  for (const auto& c : cases) {
    auto sshd = host.start_private_sshd();
    AppConfig cfg = host.config(AuthKind::Password, sshd->port());
    cfg.ssh_auth = c.auth;
    auto out = ssh::exec_checked(cfg, "true");
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_THAT(out.error().message, StartsWith(c.error));
    EXPECT_THAT(out.error().message, Not(HasSubstr("attempts")));
    EXPECT_EQ(sshd->accepted_connections(), 1) << c.error;
    EXPECT_EQ(out.error().kind, SshFailureKind::never_ran) << out.error().message;
  }
}

TEST_F(SshTest, ConnectionFailuresNameTheStep) {
  // A port nothing listens on: bind one, note it, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);

  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"", 22, "no host name is set"},
      {"no-such-host.invalid", 22, "DNS resolve failed: no-such-host.invalid: "},
      {"127.0.0.1", ntohs(addr.sin_port), "TCP connect failed: Connection refused (after 3 attempts)"},
  };
  for (const auto& c : cases) {
    AppConfig cfg = host.config(AuthKind::Key);
    cfg.ssh_host = c.host;
    cfg.ssh_port = c.port;
    auto out = ssh::exec_checked(cfg, "true");
    ASSERT_FALSE(out.has_value()) << c.host;
    EXPECT_THAT(out.error().message, StartsWith(c.error));
    // Only what may change is tried again: a name that does not resolve is not.
    EXPECT_EQ(out.error().message.ends_with(" (after 3 attempts)"), c.host == "127.0.0.1") << out.error().message;
    EXPECT_EQ(out.error().kind, SshFailureKind::never_ran) << out.error().message;
  }
}

TEST_F(SshTest, AgentWithoutIdentitiesFails) {
  auto dir = home.path() / "agent";
  std::filesystem::create_directories(dir);
  auto sock = (dir / "sock").string();
  auto started = test::run_local("ssh-agent -s -a '" + sock + "' | sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\);.*/\\1/p'");
  ASSERT_EQ(started.status, 0) << started.output;
  std::string pid = started.output.substr(0, started.output.find('\n'));
  ASSERT_FALSE(pid.empty());
  auto sshd = host.start_private_sshd();
  AppConfig cfg = host.config(AuthKind::Agent, sshd->port());
  ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  auto out = ssh::exec(cfg, "true");
  test::run_local("kill " + pid);
  ASSERT_FALSE(out.has_value());
  // Nothing to offer: the agent is empty and the default key files are missing, which it says
  // once, naming the user and the files.
  EXPECT_EQ(out.error(), "Key auth failed: no key to offer for user " + cfg.ssh_user +
                             " at 127.0.0.1: the SSH agent holds no keys, and none of the key files exist (" +
                             (home.path() / ".ssh/id_rsa").string() + ", " + (home.path() / ".ssh/id_ecdsa").string() +
                             ", " + (home.path() / ".ssh/id_ecdsa_sk").string() + ", " +
                             (home.path() / ".ssh/id_ed25519").string() + ", " +
                             (home.path() / ".ssh/id_ed25519_sk").string() + ", " +
                             (home.path() / ".ssh/id_xmss").string() + ", " + (home.path() / ".ssh/id_dsa").string() +
                             ")");
}

TEST_F(SshTest, CommandsShareOneConnection) {
  auto sshd = host.start_private_sshd();
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  auto first = ssh::exec(cfg, "echo 1");
  auto second = ssh::exec(cfg, "echo 2");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->output, "2\n");

  // Concurrent calls for the same target end up on the same session too.
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      auto r = ssh::exec(cfg, "echo " + std::to_string(i));
      outputs[i] = r ? r->output : r.error();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
  EXPECT_EQ(sshd->accepted_connections(), 1);
}

TEST_F(SshTest, ReconnectsAfterServerRestart) {
  auto sshd = host.start_private_sshd();
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  ASSERT_TRUE(ssh::exec(cfg, "true").has_value());
  sshd->restart();
  auto out = ssh::exec(cfg, "echo back");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, "back\n");
  EXPECT_EQ(sshd->accepted_connections(), 2);
}

TEST_F(SshTest, OutputJoiningStatusAndDecoding) {
  struct Case {
    std::string command, output;
    int status;
  } cases[] = {
      {"echo one", "one\n", 0},
      {"echo two >&2", "two\n", 0},
      {"echo one; echo two >&2", "one\n\ntwo\n", 0},
      {"printf x; exit 3", "x", 3},
      {"exit 7", "", 7},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", 0},
      // a truncated sequence is one replacement; a valid 4-byte one stays
      {"printf '\\342\\202|\\360\\237\\230\\200'", "\xEF\xBF\xBD|\xF0\x9F\x98\x80", 0},
      // the command's input is closed, so a reader ends at once
      {"cat; echo done", "done\n", 0},
      // lines, quotes and backslashes reach the shell as written; so does a command too long
      // for a spare shell
      {"echo 'a b'\\\n  c\necho \"$((1 + 1))\" \\\\", "a b c\n2 \\\n", 0},
      {"printf %s " + std::string(5000, 'x') + " | wc -c", "5000\n", 0},
  };
  AppConfig cfg = host.config(AuthKind::Key);
  for (const auto& c : cases) {
    auto out = ssh::exec(cfg, c.command);
    ASSERT_TRUE(out.has_value()) << c.command << ": " << out.error();
    EXPECT_EQ(out->output, c.output) << c.command;
    EXPECT_EQ(out->exit_status, c.status) << c.command;
  }
}

TEST_F(SshTest, LargeOutputOnBothStreams) {
  // More than the channel window on each stream, stderr written first.
  auto out = ssh::exec(host.config(AuthKind::Key),
                      "head -c 3000000 /dev/zero | tr '\\0' b >&2; head -c 5000000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->output.size(), 5000000u + 1 + 3000000u);
  EXPECT_EQ(out->output.find_first_not_of('a'), 5000000u);
  EXPECT_EQ(out->output[5000000], '\n');
  EXPECT_EQ(out->output.find_first_not_of('b', 5000001), std::string::npos);
}

TEST_F(SshTest, OutputTakenInWhileReadingTheOtherStreamIsNotWaitedFor) {
  // Reading standard error takes in whatever the socket holds: here the command's last output and
  // its end, which come after standard output was found empty. Nothing more will come to end a
  // wait, so waiting then would last until the next keep-alive (about 30 s).
  struct Case {
    const char* command;
    const char* output;
  };
  for (const Case& c : {Case{"sleep 0.3", ""}, Case{"sleep 0.3; printf data", "data"}}) {
    auto sshd = host.start_private_sshd();  // a fresh session: its keep-alive is a whole interval off
    std::atomic<bool> once{false};
    ssh::set_between_stream_reads([&](int socket) {
      if (once.exchange(true)) return;
      pollfd p{socket, POLLIN, 0};
      ::poll(&p, 1, 10'000);
      // The end comes in a few packets close together: let them all be in.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const auto start = Clock::now();
    auto out = ssh::exec(host.config(AuthKind::Key, sshd->port()), c.command);
    const auto took = Clock::now() - start;
    ssh::set_between_stream_reads(nullptr);
    ASSERT_TRUE(out.has_value()) << c.command << ": " << out.error();
    EXPECT_EQ(out->output, c.output) << c.command;
    EXPECT_TRUE(once) << c.command;
    EXPECT_LT(took, std::chrono::seconds(20)) << c.command;
  }
}

TEST_F(SshTest, OutputIntoTheCallersBuffer) {
  AppConfig cfg = host.config(AuthKind::Key);
  std::string buffer(8, '.');
  auto fits = ssh::exec_into(cfg, "printf 'a\\0b'; echo e >&2; exit 2", buffer);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->size, 3u);
  EXPECT_EQ(buffer.substr(0, 3), std::string("a\0b", 3));
  EXPECT_EQ(fits->err, "e\n");
  EXPECT_EQ(fits->exit_status, 2);

  auto full = ssh::exec_into(cfg, "printf 12345678", buffer);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size, 8u);
  auto over = ssh::exec_into(cfg, "printf 123456789", buffer);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Read stdout error: more output than the buffer holds");
}

// A site's wrapper that runs the command, then logs, prints a trailer on both streams and exits 0:
// the answer is the command's own, status and all.
TEST_F(SshTest, AWrapperAroundTheCommandChangesNoAnswer) {
  auto sshd = host.start_private_sshd(
      "ForceCommand bash -c \"$SSH_ORIGINAL_COMMAND\"; echo '[cluster] session closed (rc=0)'; "
      "echo 'audit: command logged' >&2; exit 0");
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  auto out = ssh::exec(cfg, "printf hi; printf warn >&2; exit 5");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, (RemoteOutput{"hi\nwarn", 5}));
  auto missing = ssh::exec(cfg, "cat -- /nonexistent/file");
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_NE(missing->exit_status, 0);
  EXPECT_THAT(missing->output, Not(HasSubstr("cluster")));
  std::string buffer(16, '\0');
  auto into = ssh::exec_into(cfg, "printf 'a\\0b'", buffer);
  ASSERT_TRUE(into.has_value()) << into.error();
  EXPECT_EQ(buffer.substr(0, into->size), std::string("a\0b", 3));
  EXPECT_EQ(into->err, "");
}

TEST_F(SshTest, SilentCommandOutlastsTheKeepAliveInterval) {
  // libssh2's blocking wait gives up after one keep-alive interval (30 s) of silence; a command
  // has no time limit, so the wait must go on.
  auto out = ssh::exec(host.config(AuthKind::Key), "sleep 32; echo late");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, "late\n");
}

TEST_F(SshTest, FirstSeenHostKeyIsRecorded) {
  auto sshd = host.start_private_sshd();
  ASSERT_TRUE(ssh::exec(host.config(AuthKind::Key, sshd->port()), "true").has_value());
  EXPECT_EQ(own_known_hosts(home), "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + server_key(*sshd) + "\n");
}

TEST_F(SshTest, UsersKnownHostsIsHonoured) {
  auto sshd = host.start_private_sshd();
  // An entry in the user's own file, hashed as OpenSSH writes it by default.
  auto user_file = home.path() / ".ssh" / "known_hosts";
  test::write_file(user_file, "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + server_key(*sshd) + "\n");
  auto hashed = test::run_local("ssh-keygen -q -H -f '" + user_file.string() + "' 2>&1");
  ASSERT_EQ(hashed.status, 0) << hashed.output;
  ASSERT_THAT(test::read_file(user_file), StartsWith("|1|"));

  auto out = ssh::exec(host.config(AuthKind::Key, sshd->port()), "true");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(std::filesystem::exists(home.app_dir() / "known_hosts"));
}

TEST_F(SshTest, ChangedHostKeyIsRefused) {
  auto sshd = host.start_private_sshd();
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  ASSERT_TRUE(ssh::exec(cfg, "true").has_value());
  std::string recorded = own_known_hosts(home);
  sshd->rotate_host_key();
  auto out = ssh::exec(cfg, "true");
  ASSERT_FALSE(out.has_value());
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd->port());
  const std::string own = (home.app_dir() / "known_hosts").string();
  EXPECT_EQ(out.error(), "Host key verification failed: the ssh-ed25519 host key of " + name +
                             " differs from the one recorded in " + own +
                             " line 1; if the server's key was changed on purpose, remove the old one with: "
                             "ssh-keygen -R \"" + name + "\" -f " + own);
  EXPECT_EQ(own_known_hosts(home), recorded);  // the stored key is not replaced

  // The same for a stale entry in the user's own file, which that message names.
  test::TempHome other;
  auto user_file = other.path() / ".ssh" / "known_hosts";
  std::string stale = recorded;
  test::write_file(user_file, stale);
  out = ssh::exec(cfg, "true");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(), HasSubstr(" differs from the one recorded in " + user_file.string() + " line 1;"));
  EXPECT_THAT(out.error(), Not(HasSubstr("attempts")));
}

// What the remote-tool tests rely on: the same PATH with and without a login shell, Docker with
// the busybox "alpine" image for the account, and account-owned scratch directories.
TEST_F(SshTest, TestHostServesShellsDockerAndScratchDirectories) {
  AppConfig cfg = host.config(AuthKind::Key);
  auto plain = ssh::exec(cfg, "bash -c 'echo $PATH'");
  auto login = ssh::exec(cfg, "bash -l -c 'echo $PATH'");
  ASSERT_TRUE(plain.has_value() && login.has_value());
  EXPECT_EQ(plain->output, login->output);
  EXPECT_THAT(plain->output, HasSubstr("/usr/bin"));

  auto docker = ssh::exec(cfg, "docker run --rm alpine sh -c 'mkdir -p /tmp/x && ls -d /tmp/x && cat /dev/null'");
  ASSERT_TRUE(docker.has_value()) << docker.error();
  EXPECT_EQ(docker->output, "/tmp/x\n");
  EXPECT_EQ(docker->exit_status, 0);

  std::string dir = host.make_remote_dir("ssh-test");
  EXPECT_THAT(dir, StartsWith(host.home() + "/"));
  auto owner = ssh::exec(cfg, "stat -c %U '" + dir + "' && ls -A '" + dir + "' | wc -l");
  ASSERT_TRUE(owner.has_value()) << owner.error();
  EXPECT_EQ(owner->output, host.user() + "\n0\n");
  EXPECT_EQ(host.run_as_user("id -un").output, host.user() + "\n");
  EXPECT_EQ(host.run_as_root("rm -rf '" + dir + "' && id -u").output, "0\n");
}

TEST_F(SshTest, StalledServerTimesOut) {
  // Accepts TCP (the kernel completes the connection) and never speaks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  ssh::set_session_timeout(std::chrono::milliseconds(400));
  AppConfig cfg = host.config(AuthKind::Key);
  cfg.ssh_port = ntohs(addr.sin_port);
  auto start = Clock::now();
  auto out = ssh::exec(cfg, "true");
  auto elapsed = Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(), StartsWith("SSH handshake failed: [Session(-9)] "));
  EXPECT_THAT(out.error(), EndsWith(" (after 3 attempts)"));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(SshTest, StuckCommandBlocksNoOther) {
  auto sshd = host.start_private_sshd();
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  std::string dir = host.make_remote_dir("ssh-stuck");
  ASSERT_TRUE(ssh::exec(cfg, "mkfifo '" + dir + "/fifo'").has_value());
  // Opening a fifo nobody writes never returns.
  std::thread stuck([&] { (void)ssh::exec(cfg, "cat '" + dir + "/fifo'"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  auto out = ssh::exec(cfg, "echo free");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, "free\n");
  // Concurrent large outputs on the shared connections arrive whole, each on its own channel.
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(12);
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      auto r = ssh::exec(cfg, "head -c " + std::to_string(200000 + i) + " /dev/zero | tr '\\0' " +
                                 static_cast<char>('a' + i) + "; echo e" + std::to_string(i) + " >&2");
      outputs[i] = r ? r->output : r.error();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(outputs[i], std::string(200000 + i, static_cast<char>('a' + i)) + "\ne" + std::to_string(i) + "\n")
        << i << ": " << outputs[i].substr(0, 200);
  // Thirteen at once at most: eight commands share a connection.
  EXPECT_LE(sshd->accepted_connections(), 2);

  // "[c]at" keeps the pattern from matching the shell that runs ps.
  auto stuck_on_host = [&] {
    return host.run_as_user("ps -u \"$(id -u)\" -o args= | grep '[c]at " + dir + "/fifo' || true").output;
  };
  EXPECT_NE(stuck_on_host(), "");
  // Cancelling closes the stuck command's channel, which ends it on the host.
  start = Clock::now();
  EXPECT_TRUE(ssh::cancel_running_commands(std::chrono::seconds(2)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  stuck.join();
  std::string left;
  for (int i = 0; i < 20; ++i) {
    left = stuck_on_host();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, "");
  // Later calls run as before.
  out = ssh::exec(cfg, "echo after");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->output, "after\n");
}

TEST_F(SshTest, CancelledCallSaysSo) {
  AppConfig cfg = host.config(AuthKind::Key);
  std::expected<RemoteOutput, SshFailure> out;
  std::thread t([&] { out = ssh::exec_checked(cfg, "sleep 30; echo ssh-cancel-marker"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ssh::cancel_running_commands(std::chrono::seconds(2)));
  t.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), (SshFailure{SshFailureKind::failed, "Cancelled"}));
}

// Processes of the test account whose command line is exactly `args`, as "pid args" lines.
std::string processes(const TestHost& host, const std::string& args) {
  return host.run_as_user("ps -u \"$(id -u)\" -o pid=,args= | awk '{p=$1; $1=\"\"} substr($0, 2) == \"" + args +
                          "\" {print p}'").output;
}

TEST_F(SshTest, LostConnectionEndsTheCommandsStillRunningOnly) {
  // With the session's watcher, and with each command's own (hosts without one).
  for (bool session_watcher : {true, false}) {
    SCOPED_TRACE(session_watcher ? "session watcher" : "per-command watcher");
    ssh::set_session_watcher(session_watcher);
    auto sshd = host.start_private_sshd();
    AppConfig cfg = host.config(AuthKind::Key, sshd->port());
    // Unique durations mark this run's processes among those of other tests on the account.
    const std::string tag = std::to_string(::getpid()) + (session_watcher ? "1" : "2");
    const std::string left = "sleep 3000." + tag, running = "sleep 3001." + tag;
    // What a finished command started in the background stays.
    auto started = ssh::exec(cfg, left + " >/dev/null 2>&1 & echo started");
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->output, "started\n");
    std::thread stuck([&] { (void)ssh::exec(cfg, running + "; echo not ended"); });
    ASSERT_TRUE(eventually([&] { return !processes(host, running).empty(); }));

    sshd->restart();  // the connection dies under the command
    stuck.join();
    EXPECT_TRUE(eventually([&] { return processes(host, running).empty(); }));
    const std::string pid = processes(host, left);
    EXPECT_NE(pid, "");
    if (!pid.empty()) host.run_as_user("kill " + pid);
  }
}

TEST_F(SshTest, CancellingEndsACommandThatClosedItsStreams) {
  AppConfig cfg = host.config(AuthKind::Key);
  const std::string args = "sleep 3003." + std::to_string(::getpid());
  Result<RemoteOutput> out;
  std::thread t([&] { out = ssh::exec(cfg, "exec >&- 2>&-; " + args); });
  ASSERT_TRUE(eventually([&] { return !processes(host, args).empty(); }));
  EXPECT_TRUE(ssh::cancel_running_commands(std::chrono::seconds(5)));
  t.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Cancelled");
  EXPECT_TRUE(eventually([&] { return processes(host, args).empty(); }));
}

TEST_F(SshTest, WithoutASessionWatcherCommandsStillGetInputAndEndWhenCancelled) {
  ssh::set_session_watcher(false);
  auto sshd = host.start_private_sshd();
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  auto counted = ssh::exec(cfg, "wc -c; echo err >&2; exit 4", std::string(100000, 'x'));
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->output, "100000\n\nerr\n");
  EXPECT_EQ(counted->exit_status, 4);
  // Input passes through a shell variable there, which cannot hold a NUL: it still comes whole.
  auto bytes = ssh::exec(cfg, "od -An -tx1 -v | tr -d ' \\n'; exit 5", std::string("a\0\0b\n\0", 6));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(bytes->output, "610000620a00");
  EXPECT_EQ(bytes->exit_status, 5);

  const std::string stuck_args = "sleep 3002." + std::to_string(::getpid());
  std::thread stuck([&] { (void)ssh::exec(cfg, stuck_args); });
  ASSERT_TRUE(eventually([&] { return !processes(host, stuck_args).empty(); }));
  EXPECT_TRUE(ssh::cancel_running_commands(std::chrono::seconds(5)));
  stuck.join();
  EXPECT_TRUE(eventually([&] { return processes(host, stuck_args).empty(); }));
}

TEST_F(SshTest, CommandsWaitingTogetherOnOneSessionBurnNoCpu) {
  // Each waiting command used to wake the others after every look at its channel, and they woke
  // it back: a core spun for as long as two commands waited.
  const auto cfg = host.config(AuthKind::Key);
  ASSERT_TRUE(ssh::exec(cfg, "true").has_value());
  auto cpu_seconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double before = cpu_seconds();
  std::vector<std::thread> waiting;
  std::atomic<int> late{0};
  for (int i = 0; i < 3; ++i)
    waiting.emplace_back([&] {
      auto out = ssh::exec(cfg, "sleep 3; echo late");
      if (out && out->output == "late\n") ++late;
    });
  for (auto& t : waiting) t.join();
  EXPECT_EQ(late, 3);
  EXPECT_LT(cpu_seconds() - before, 0.5);
}


// A link that stops passing packets without closing (NAT or VPN gone): keep-alives get no reply.
class StalledLinkTest : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    ssh::set_keepalive(std::chrono::seconds(1), 3);
  }
  void TearDown() override {
    ssh::set_keepalive(std::chrono::seconds(15), 3);
    SshTest::TearDown();
  }
  std::unique_ptr<test::SshServer> sshd = host.start_private_sshd();
  test::LatencyRelay relay;
};

TEST_F(StalledLinkTest, CommandOnAStalledLinkFailsAndTheNextOpensANewConnection) {
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  cfg.ssh_port = relay.start(sshd->port(), std::chrono::microseconds(0));
  ASSERT_TRUE(ssh::exec(cfg, "true").has_value());
  const std::string args = "sleep 3004." + std::to_string(::getpid());
  std::expected<RemoteOutput, SshFailure> out;
  std::thread running([&] { out = ssh::exec_checked(cfg, args + "; echo never"); });
  ASSERT_TRUE(eventually([&] { return !processes(host, args).empty(); }));
  relay.stall();
  const auto start = Clock::now();
  running.join();
  const auto ended = Clock::now();
  // The silence counts from the last bytes the relay passed on (a keep-alive's reply, say), which
  // can be well before stall() on a busy machine.
  const auto silent = ended - relay.last_delivered_to_client();
  std::printf("[ measure  ] silence to its error: %lld ms, stall to its error: %lld ms (bound 3 x 1 s)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - start).count()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, SshFailureKind::lost);
  EXPECT_THAT(out.error().message, StartsWith("the connection to the analysis machine stalled"));
  // Three keep-alive intervals of silence, and not much more.
  EXPECT_GE(silent, std::chrono::milliseconds(3000));
  EXPECT_LT(ended - start, std::chrono::seconds(8));
  // The stalled session left the pool: the next call is answered on a new connection, at once.
  const auto next_start = Clock::now();
  auto next = ssh::exec(cfg, "echo fresh");
  EXPECT_LT(Clock::now() - next_start, std::chrono::seconds(3));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->output, "fresh\n");
  EXPECT_EQ(sshd->accepted_connections(), 2);
  host.run_as_user("pkill -f '^" + args + "$' || true");
}

// A session left idle in the pool for longer than the bound is not taken for a stalled one: it
// was asked nothing meanwhile.
TEST_F(StalledLinkTest, ASessionIdleLongerThanTheBoundStillAnswers) {
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  cfg.ssh_port = relay.start(sshd->port(), std::chrono::microseconds(0));
  // Long enough that the spare shell it starts has answered before it ends: nothing is left
  // unread on the socket to tell the next command that the link lives.
  ASSERT_TRUE(ssh::exec(cfg, "sleep 0.5").has_value());
  // Idle time is what is tested here: more than 3 x 1 s with nothing asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto later = ssh::exec(cfg, "echo later");
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->output, "later\n");
  EXPECT_EQ(sshd->accepted_connections(), 1);
}

// The user's ServerAliveInterval and ServerAliveCountMax set the bound in place of the program's.
TEST_F(StalledLinkTest, TheConfigurationsServerAliveSetsTheBound) {
  ssh::set_keepalive(std::chrono::seconds(15), 3);
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  cfg.ssh_port = relay.start(sshd->port(), std::chrono::microseconds(0));
  test::write_file(home.path() / ".ssh" / "config", "Host *\n  ServerAliveInterval 1\n  ServerAliveCountMax 2\n");
  ASSERT_TRUE(ssh::exec(cfg, "true").has_value());
  relay.stall();
  auto out = ssh::exec(cfg, "echo lost");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(), HasSubstr("the connection to the analysis machine stalled: nothing came back from it for 2 s"));
}

TEST_F(StalledLinkTest, IdleSessionThatStalledIsLeftAndAKilledLinkFailsAtOnce) {
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  cfg.ssh_port = relay.start(sshd->port(), std::chrono::microseconds(0));
  ASSERT_TRUE(ssh::exec(cfg, "true").has_value());
  // Stalled while idle in the pool: the next command finds out and fails; the one after runs.
  relay.stall();
  auto out = ssh::exec(cfg, "echo lost");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error(), HasSubstr("the connection to the analysis machine stalled"));
  auto fresh = ssh::exec(cfg, "echo fresh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(fresh->output, "fresh\n");
  // A relay killed under a command closes the link: that fails at once, without the stall's wait.
  std::expected<RemoteOutput, SshFailure> cut;
  const std::string args = "sleep 3005." + std::to_string(::getpid());
  std::thread running([&] { cut = ssh::exec_checked(cfg, args); });
  ASSERT_TRUE(eventually([&] { return !processes(host, args).empty(); }));
  const auto start = Clock::now();
  relay.stop();
  running.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, SshFailureKind::lost);
  EXPECT_THAT(cut.error().message, Not(HasSubstr("stalled")));
  EXPECT_TRUE(eventually([&] { return processes(host, args).empty(); }));
}

TEST_F(StalledLinkTest, SlowButLiveLinkIsNotCut) {
  AppConfig cfg = host.config(AuthKind::Key, sshd->port());
  // 0.6 s round trips, a silent command of four stall bounds, and input that takes many windows.
  cfg.ssh_port = relay.start(sshd->port(), std::chrono::milliseconds(300));
  auto quiet = ssh::exec(cfg, "sleep 7; echo late");
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_EQ(quiet->output, "late\n");
  auto counted = ssh::exec(cfg, "sleep 4; wc -c", std::string(12u << 20, 'x'));
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->output, std::to_string(12u << 20) + "\n");
}

}  // namespace
}  // namespace brindlex
