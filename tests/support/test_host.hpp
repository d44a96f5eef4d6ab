#pragma once
// The real SSH test host every remote test runs against: an OpenSSH server on 127.0.0.1 serving
// an unprivileged test account (ed25519 key, password, ssh-agent), and a Docker engine with a
// locally built busybox "alpine" image. Nothing is pulled or reached past 127.0.0.1.
//
// The host is set up by tests/support/testhost/testhost.sh. The first test process of a build dir
// starts it (under a lock, state in /tmp/brindlex-testhost-<hash of the build dir>); later ones,
// also in parallel under `ctest -j8`, reuse it. The CTest fixture cleanup "testhost.cleanup"
// stops what was started, by pid, when the run ends. After running a test binary by hand, stop it
// with `tests/support/testhost/testhost.sh down <build dir>`. A Docker engine that already answered
// on /var/run/docker.sock is reused and never stopped.
//
// The shared sshd must not be restarted or re-keyed (other tests use it): a test that restarts
// sshd, rotates its host key or counts its connections starts a private one (start_private_sshd).
//
// Usage:
//   auto& host = brindlex::test::TestHost::get();      // throws std::runtime_error when unusable
//   brindlex::test::TempHome home;                      // tests run in a temporary HOME
//   auto cfg = host.config(brindlex::test::AuthKind::Key);
//   auto out = brindlex::ssh::exec(cfg, "echo hi");
//   auto dir = host.make_remote_dir("mytest");          // a fresh directory owned by the account
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "base/shell_escape.hpp"  // quote_word, quote_command

namespace brindlex::test {

struct CommandResult {
  int status = -1;     // exit status; -1 when the command could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh -c on this machine as the current user (root in CI).
CommandResult run_local(const std::string& command);

enum class AuthKind { Password, Key, Agent };

// One sshd process on 127.0.0.1 with its own ed25519 host key, serving the test account.
// Stopped (by pid) when the object is destroyed.
class SshServer {
 public:
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Stops sshd and starts it again on the same port with the same host key; existing
  // connections die.
  void restart();
  // Replaces the host key by a new ed25519 key and restarts sshd.
  void rotate_host_key();
  // Connections sshd accepted since it was first started (counted from its log).
  int accepted_connections() const;

 private:
  friend class TestHost;
  SshServer(std::filesystem::path script, std::filesystem::path dir, std::uint16_t port);
  std::filesystem::path script_, dir_;
  std::uint16_t port_;
};

class TestHost {
 public:
  // The test host of this build dir, started on first use. Throws std::runtime_error with the
  // set-up script's output when it cannot be brought up.
  static TestHost& get();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  std::uint16_t port() const { return port_; }        // the shared sshd
  const std::string& user() const { return user_; }   // the test account, "brindlex-test"
  const std::string& password() const { return password_; }
  const std::filesystem::path& key_path() const { return key_path_; }  // ed25519, no passphrase
  const std::string& agent_socket() const { return agent_socket_; }   // agent holding that key
  const std::string& home() const { return home_; }                   // the account's home
  const std::string& docker_socket() const { return docker_socket_; } // "/var/run/docker.sock"
  // The directory holding the host's state (env file, logs) for this build dir.
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // Settings with ssh_host/ssh_port/ssh_user/ssh_auth set for the shared sshd (or `port`),
  // everything else default. AuthKind::Agent also points this process's SSH_AUTH_SOCK at the
  // test agent (use_agent).
  AppConfig config(AuthKind kind = AuthKind::Key) const;
  AppConfig config(AuthKind kind, std::uint16_t port) const;
  // Sets SSH_AUTH_SOCK of this process to the test agent.
  void use_agent() const;

  // Runs a command as root on the host machine (this machine), through /bin/sh -c.
  CommandResult run_as_root(const std::string& command) const;
  // Runs a command as the test account, through `bash -l -c` (the same PATH as over SSH).
  CommandResult run_as_user(const std::string& command) const;
  // Whether the host's Docker engine has a container of that name, running or not.
  bool container_exists(const std::string& name) const;
  // Creates a new, empty directory under the account's home, owned by the account, and
  // returns its absolute path (e.g. /home/brindlex-test/t/mytest-XXXXXX). Unique per call.
  std::string make_remote_dir(std::string_view prefix) const;

  // A private sshd (own port and host key) for tests that restart it, re-key it or count its
  // connections. Throws std::runtime_error when it cannot start.
  std::unique_ptr<SshServer> start_private_sshd() const;
  // The same with `extra_config` (sshd_config lines) before the defaults: sshd keeps the first
  // value of a keyword, and adds up AllowUsers lines.
  std::unique_ptr<SshServer> start_private_sshd(std::string_view extra_config) const;
  // The shell accounts of tests/support/testhost/accounts.sh (one per login shell: "bash", "zsh",
  // "dash", "mksh", "tcsh", "fish"; and "noisy", "busybox", "trace", "errlog", "utf8", "exittrap",
  // "rbash", "nologin"), made on first use: the user name of the one named `name`. They take this
  // account's key and password. Throws std::runtime_error when they cannot be made or none has
  // that name.
  std::string shell_account(std::string_view name) const;
  // sshd_config lines (for start_private_sshd) that let the shell accounts in. With `tmpdir`
  // their sessions get it as TMPDIR (and the accounts' PATH: sshd keeps one SetEnv line), so that
  // what they leave in it is told apart from what other tests' sessions of them leave in /tmp.
  std::string shell_accounts_sshd_config(std::string_view tmpdir = {}) const;
  // Starts sshd with a config of the caller's (its PidFile `pid_file`) and waits until it
  // listens: status 0, or 2 when its port was taken.
  CommandResult run_sshd(const std::filesystem::path& config, const std::filesystem::path& log,
                         const std::filesystem::path& pid_file) const;

 private:
  TestHost();
  // The shell accounts' env file (testhost.sh shell-accounts), read once.
  std::map<std::string, std::string> shell_accounts() const;
  std::filesystem::path script_, state_dir_, key_path_;
  std::string host_ = "127.0.0.1", user_, password_, agent_socket_, home_, docker_socket_;
  std::uint16_t port_ = 0;
};

}  // namespace brindlex::test
