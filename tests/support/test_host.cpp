/*
 * Runs the shell script behind the test host and turns what it prints into C++ objects. Every
 * command goes through run_local, most of the script calls by way of run_script. The TestHost
 * constructor has to succeed first: it brings the host up, reads the env file the script names and
 * fills the fields the other methods build their commands from. A private server is made from the
 * directory and port on the script's last output line, and its later operations hand that
 * directory back to the script. Failed set-up steps throw with the script's output, while plain
 * command runs hand back their status.
 */
#include "support/test_host.hpp"
#include "core/config.hpp"
#include "support/source_path.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace brindlex::test {
namespace fs = std::filesystem;

namespace {

// Strips the end only; leading blanks and trailing tabs stay.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

fs::path script_path() { return source_path("tests/support/testhost/testhost.sh"); }

// A variable that is set but empty counts as unset, so the current directory is used.
std::string build_dir() {
  if (const char* b = std::getenv("BRINDLEX_BUILD_DIR"); b && *b) return b;
  return fs::current_path().string();
}

// `args` is pasted in as it is, so callers must quote each word that comes from a variable.
// Standard error is merged so that exception texts carry the script's diagnostics.
CommandResult run_script(const fs::path& script, const std::string& args) {
  return run_local("bash " + quote_word(script.string()) + " " + args + " 2>&1");
}

// The KEY=VALUE lines of the file named by the last line of `output`.
std::map<std::string, std::string> read_env_file(const std::string& output) {
  std::string path = trim(output);
  // Output such as "starting\n/tmp/x/env\n" leaves "/tmp/x/env"; one line alone is taken whole.
  if (auto nl = path.rfind('\n'); nl != std::string::npos) path = path.substr(nl + 1);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("test host env file missing: " + output);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so "A=b=c" stores "b=c" under A. Lines without one are skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace

CommandResult run_local(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  // The result still has its defaults here: status -1 and no output.
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return r;
}

// ---- SshServer ----------------------------------------------------------------------------

SshServer::SshServer(fs::path script, fs::path dir, std::uint16_t port)
    : script_(std::move(script)), dir_(std::move(dir)), port_(port) {}

// The script's result is dropped, as a destructor has no good way to report it.
SshServer::~SshServer() { run_script(script_, "sshd-stop " + quote_word(dir_.string())); }

void SshServer::restart() {
  auto r = run_script(script_, "sshd-restart " + quote_word(dir_.string()));
  if (r.status != 0) throw std::runtime_error("sshd restart failed: " + r.output);
}

void SshServer::rotate_host_key() {
  auto r = run_script(script_, "sshd-rotate " + quote_word(dir_.string()));
  if (r.status != 0) throw std::runtime_error("sshd host key rotation failed: " + r.output);
}

int SshServer::accepted_connections() const {
  auto r = run_script(script_, "sshd-count " + quote_word(dir_.string()));
  // stoi stops at the line feed, so "12\n" gives 12. Text that does not start with a number throws
  // and becomes -1.
  try {
    return std::stoi(r.output);
  } catch (...) {
    return -1;
  }
}

// ---- TestHost -----------------------------------------------------------------------------

TestHost& TestHost::get() {
  static std::once_flag once;
  static TestHost* host = nullptr;
  // When the constructor throws, the flag stays unset and the next get() tries again. The host is
  // never deleted, so it stays usable until the process ends.
  std::call_once(once, [] { host = new TestHost(); });
  return *host;
}

TestHost::TestHost() : script_(script_path()) {
  // Standard error is dropped instead of merged, so that the last line read below is the env
  // file's path and not a diagnostic.
  auto r = run_local("bash " + quote_word(script_.string()) + " up " + quote_word(build_dir()) + " 2>/dev/null");
  if (r.status != 0) {
    // Run again for the diagnostics (up is idempotent).
    auto again = run_script(script_, "up " + quote_word(build_dir()));
    throw std::runtime_error("test host set-up failed: " + again.output);
  }
  auto env = read_env_file(r.output);
  // A key the file lacks reads as an empty string, except that stoi throws on an empty PORT.
  state_dir_ = env["STATE_DIR"];
  host_ = env["HOST"];
  port_ = static_cast<std::uint16_t>(std::stoi(env["PORT"]));
  user_ = env["ACCOUNT_USER"];
  password_ = env["PASSWORD"];
  key_path_ = env["KEY"];
  agent_socket_ = env["AGENT_SOCK"];
  home_ = env["ACCOUNT_HOME"];
  docker_socket_ = env["DOCKER_SOCK"];
}

AppConfig TestHost::config(AuthKind kind) const { return config(kind, port_); }

AppConfig TestHost::config(AuthKind kind, std::uint16_t port) const {
  AppConfig cfg;
  cfg.ssh_host = host_;
  cfg.ssh_port = port;
  cfg.ssh_user = user_;
  switch (kind) {
    case AuthKind::Password: cfg.ssh_auth = SshAuth::password(password_); break;
    case AuthKind::Key: cfg.ssh_auth = SshAuth::key(key_path_.string()); break;
    case AuthKind::Agent:
      // SshAuth::agent() takes no socket path, so the process environment has to name the agent.
      use_agent();
      cfg.ssh_auth = SshAuth::agent();
      break;
  }
  return cfg;
}

void TestHost::use_agent() const { ::setenv("SSH_AUTH_SOCK", agent_socket_.c_str(), 1); }

CommandResult TestHost::run_as_root(const std::string& command) const {
  // No change of user happens: the command has root's rights only when the test process has them.
  return run_local("/bin/sh -c " + quote_command(command) + " 2>&1");
}

CommandResult TestHost::run_as_user(const std::string& command) const {
  // Two layers of quoting for two shells: the outer one is undone by run_local's /bin/sh, the
  // inner one by the bash that su starts. The login bash then sees `command` unchanged. Empty
  // standard input keeps it from waiting for input.
  return run_local("su - " + quote_word(user_) + " -s /bin/bash -c " + quote_command("bash -l -c " + quote_command(command)) +
                   " 2>&1 </dev/null");
}

bool TestHost::container_exists(const std::string& name) const {
  return run_as_root("docker container inspect " + quote_word(name) + " >/dev/null 2>&1").status == 0;
}

std::string TestHost::make_remote_dir(std::string_view prefix) const {
  // Run as the account so that it owns the result. mktemp does not make parents, so the directory
  // `t` must exist.
  auto r = run_as_user("mktemp -d " + quote_word(home_ + "/t/" + std::string(prefix) + "-XXXXXX"));
  if (r.status != 0) throw std::runtime_error("make_remote_dir failed: " + r.output);
  return trim(r.output);
}

std::unique_ptr<SshServer> TestHost::start_private_sshd() const { return start_private_sshd({}); }

std::map<std::string, std::string> TestHost::shell_accounts() const {
  // Made once per process: the script redoes nothing while they are as it would make them.
  static std::mutex mutex;
  // Empty means not loaded yet; a throw leaves it so and the next call tries again. Callers get a
  // copy, which they can read without the lock.
  static std::map<std::string, std::string> env;
  std::lock_guard lock(mutex);
  if (env.empty()) {
    auto r = run_script(script_, "shell-accounts");
    if (r.status != 0) throw std::runtime_error("shell accounts failed: " + r.output);
    env = read_env_file(r.output);
  }
  return env;
}

std::string TestHost::shell_account(std::string_view name) const {
  const auto env = shell_accounts();
  auto it = env.find("USER_" + std::string(name));
  if (it == env.end()) throw std::runtime_error("no shell account " + std::string(name));
  return it->second;
}

std::string TestHost::shell_accounts_sshd_config(std::string_view tmpdir) const {
  const auto env = shell_accounts();
  // Their keys are in their own homes.
  std::string lines = "AllowUsers " + env.at("ALLOW_USERS") + "\nAuthorizedKeysFile .ssh/authorized_keys";
  if (!tmpdir.empty()) lines += "\nSetEnv TMPDIR=" + std::string(tmpdir) + " PATH=" + env.at("ACCOUNT_PATH");
  return lines;
}

std::unique_ptr<SshServer> TestHost::start_private_sshd(std::string_view extra_config) const {
  std::string extra;
  if (!extra_config.empty()) {
    // The process id and the hash of the text keep parallel test processes, and different configs
    // in one process, from sharing a file.
    extra = (state_dir_ / ("extra-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::hash<std::string_view>{}(extra_config)) + ".conf"))
                .string();
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // script reads it.
    std::ofstream(extra) << extra_config << "\n";
  }
  auto r = run_script(script_, "sshd-start " + quote_word(build_dir()) + (extra.empty() ? "" : " " + quote_word(extra)));
  // Comes before the status check, so a failed start leaves no file behind.
  if (!extra.empty()) std::filesystem::remove(extra);
  std::string out = trim(r.output);
  auto nl = out.rfind('\n');
  std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  // Cut at the last space, so a directory may hold spaces: "/tmp/a b 2201" gives "/tmp/a b" and
  // 2201.
  auto sp = last.rfind(' ');
  if (r.status != 0 || sp == std::string::npos) throw std::runtime_error("private sshd failed: " + out);
  return std::unique_ptr<SshServer>(
      new SshServer(script_, last.substr(0, sp), static_cast<std::uint16_t>(std::stoi(last.substr(sp + 1)))));
}

CommandResult TestHost::run_sshd(const std::filesystem::path& config, const std::filesystem::path& log,
                                const std::filesystem::path& pid_file) const {
  // The status is passed on without a throw, because the caller has to tell a taken port from
  // success.
  return run_script(script_, "sshd-run " + quote_word(config.string()) + " " + quote_word(log.string()) + " " +
                                 quote_word(pid_file.string()));
}

}  // namespace brindlex::test
