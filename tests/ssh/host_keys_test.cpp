// Host keys as the user's own OpenSSH trusts them (StrictHostKeyChecking, HostKeyAlias, where a new
// key is recorded, names in upper case against hashed lines), host and user names that a
// ProxyCommand would run, and the default keys of an empty key path. Each row asks OpenSSH's client
// first (BatchMode, the same configuration), then the SSH layer, with `ssh -G` resolving and with
// the built-in reader (no `ssh` on PATH), against private sshds of the test host.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/shell_escape.hpp"
#include "ssh/pool.hpp"
#include "support/ssh_test_support.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;

// PATH for the life of the object: `dir` alone, so that no `ssh` client is found, or as it was.
class PathWithoutSsh {
 public:
  explicit PathWithoutSsh(bool active, const fs::path& dir) : old_(std::getenv("PATH")) {
    if (active) ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathWithoutSsh() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// "type base64" of a public key file.
std::string key_of(const fs::path& pub) {
  const std::string line = test::read_file(pub);
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

// The lines of known_hosts file `file` that `ssh-keygen -F` finds for `name` (hashed ones too).
std::string found(const fs::path& file, const std::string& name) {
  if (!fs::exists(file)) return "";
  const auto r = test::run_local("/usr/bin/ssh-keygen -F " + quote_word(name) + " -f " + quote_word(file.string()) +
                                 " 2>/dev/null | grep -v '^#'");
  return r.output;
}

enum class Where { nowhere, first, own };

struct Row {
  std::string what;
  std::string lines;  // the host block's host-key settings
  // The first UserKnownHostsFile beforehand: @NAME@ is "[127.0.0.1]:port", @PORT@ the port, @KEY@
  // the server's key and @OTHER@ another.
  std::string known;
  std::optional<bool> openssh;  // it connects; none: not asked (it would write the account's own files)
  std::string refused;          // in the SSH layer's refusal; empty: it connects
  Where recorded = Where::nowhere;
  std::string recorded_as = "@NAME@";
  std::string name = "lab";  // the settings' host
  bool hashed = false;       // the first file hashed by ssh-keygen -H before the row
  bool named_files = true;   // the configuration names UserKnownHostsFile
};

class HostKeys : public ::testing::Test {
 protected:
  TestHost& host = TestHost::get();

  // The configuration of `row` for the server on `port`, its known_hosts files in `dir`.
  std::string config(const Row& row, std::uint16_t port, const fs::path& dir) const {
    std::string text = "Host " + row.name + "\n";
    if (row.name == "lab") text += "  HostName 127.0.0.1\n";
    text += "  Port " + std::to_string(port) + "\n  User " + host.user() + "\n  IdentityFile " +
            host.key_path().string() + "\n  IdentitiesOnly yes\n  BatchMode yes\n  GlobalKnownHostsFile /dev/null\n";
    if (row.named_files) text += "  UserKnownHostsFile " + (dir / "first").string() + " " + (dir / "second").string() + "\n";
    return text + row.lines;
  }
  void write_known(const Row& row, const std::string& known, const fs::path& dir) const {
    if (known.empty()) return;
    test::write_file(dir / "first", known);
    if (row.hashed) ASSERT_EQ(test::run_local("/usr/bin/ssh-keygen -q -H -f " + quote_word((dir / "first").string())).status, 0);
  }
  // Where the row's new key went, as `what` (OpenSSH or the SSH layer) left `dir` and `own`.
  void expect_recorded(const Row& row, Where where, const std::string& what, const fs::path& dir, const fs::path& own,
                       const std::string& name, const std::string& key, const std::string& before) const {
    SCOPED_TRACE(what);
    const std::string in_first = found(dir / "first", name);
    EXPECT_FALSE(fs::exists(dir / "second")) << "only the first file is written";
    switch (where) {
      case Where::nowhere:
        if (before.empty()) EXPECT_FALSE(fs::exists(dir / "first"));
        else EXPECT_EQ(test::read_file(dir / "first").size(), before.size()) << "nothing is added";
        EXPECT_FALSE(fs::exists(own));
        break;
      case Where::first:
        EXPECT_THAT(in_first, HasSubstr(key.substr(key.find(' ') + 1)));
        EXPECT_EQ(std::count(in_first.begin(), in_first.end(), '\n'), 1) << in_first;
        EXPECT_EQ(row.hashed || row.lines.find("HashKnownHosts yes") != std::string::npos,
                  test::read_file(dir / "first").starts_with("|1|"));
        EXPECT_FALSE(fs::exists(own));
        break;
      case Where::own:
        EXPECT_THAT(found(own, name), HasSubstr(key.substr(key.find(' ') + 1)));
        break;
    }
  }

  void run(const Row& row) {
    const std::string other = [] {
      test::TempHome scratch;
      const auto path = scratch.path() / "other";
      EXPECT_EQ(test::run_local("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + quote_word(path.string())).status, 0);
      return key_of(path.string() + ".pub");
    }();
    for (const bool builtin : {false, true}) {
      SCOPED_TRACE(row.what + (builtin ? " (built-in reader)" : " (ssh -G)"));
      test::TempHome home;
      auto sshd = host.start_private_sshd();
      const std::string key = key_of(sshd->dir() / "ssh_host_ed25519_key.pub");
      const std::string port = std::to_string(sshd->port());
      const std::string name = replaced(replaced(row.recorded_as, "@NAME@", "[127.0.0.1]:" + port), "@PORT@", port);
      const std::string known = replaced(replaced(replaced(replaced(row.known, "@NAME@", "[127.0.0.1]:@PORT@"), "@PORT@",
                                                           port), "@KEY@", key), "@OTHER@", other);
      if (!builtin && row.openssh) {
        const fs::path dir = home.path() / "openssh";
        fs::create_directories(dir);
        write_known(row, known, dir);
        const std::string before = fs::exists(dir / "first") ? test::read_file(dir / "first") : "";
        test::write_file(dir / "config", config(row, sshd->port(), dir));
        const auto r = test::run_local("/usr/bin/ssh -F " + quote_word((dir / "config").string()) + " " +
                                       quote_word(row.name) + " echo openssh-ok 2>&1 </dev/null");
        EXPECT_EQ(r.status == 0 && r.output.find("openssh-ok") != std::string::npos, *row.openssh) << r.output;
        expect_recorded(row, *row.openssh ? row.recorded : Where::nowhere, "OpenSSH", dir, home.app_dir() / "known_hosts",
                        name, key, before);
      }
      const fs::path dir = home.path() / "brindlex";
      fs::create_directories(dir);
      write_known(row, known, dir);
      const std::string before = fs::exists(dir / "first") ? test::read_file(dir / "first") : "";
      test::write_file(home.path() / ".ssh" / "config", config(row, sshd->port(), dir));
      const auto out = [&] {
        PathWithoutSsh path(builtin, home.path() / "bin");
        return ssh::exec_checked(SshTarget{row.name, 22, "", SshAuth::key(host.key_path().string())}, "echo ok");
      }();
      if (row.refused.empty()) {
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->output, "ok\n");
      } else {
        ASSERT_FALSE(out);
        EXPECT_THAT(out.error().message, HasSubstr(replaced(row.refused, "@PORT@", port)));
        EXPECT_THAT(out.error().message, Not(HasSubstr("attempts"))) << "a refusal is not tried again";
      }
      expect_recorded(row, row.recorded, "Brindlex", dir, home.app_dir() / "known_hosts", name, key, before);
    }
  }
};

const std::string kChanged = "differs from the one recorded in ";

// The rows, with OpenSSH's own result beside the SSH layer's.
TEST_F(HostKeys, TheUsersPolicyDecides) {
  const std::vector<Row> rows = {
      {"StrictHostKeyChecking yes, unknown host", "  StrictHostKeyChecking yes\n", "", false,
       "no ssh-ed25519 host key is known for [127.0.0.1]:@PORT@ and the SSH configuration asks for strict checking "
       "(StrictHostKeyChecking yes)"},
      {"StrictHostKeyChecking yes, known host", "  StrictHostKeyChecking yes\n", "@NAME@ @KEY@\n", true, ""},
      {"StrictHostKeyChecking yes, changed key", "  StrictHostKeyChecking yes\n", "@NAME@ @OTHER@\n", false, kChanged},
      {"StrictHostKeyChecking accept-new, unknown host", "  StrictHostKeyChecking accept-new\n", "", true, "",
       Where::first},
      {"StrictHostKeyChecking accept-new, changed key", "  StrictHostKeyChecking accept-new\n", "@NAME@ @OTHER@\n",
       false, kChanged},
      {"StrictHostKeyChecking no, unknown host", "  StrictHostKeyChecking no\n", "", true, "", Where::first},
      // OpenSSH goes on with a key login past a changed key; refused here.
      {"StrictHostKeyChecking no, changed key", "  StrictHostKeyChecking no\n", "@NAME@ @OTHER@\n", true, kChanged},
      // OpenSSH would ask and BatchMode refuses; no one is there to ask, so the key is recorded.
      {"StrictHostKeyChecking ask, unknown host", "", "", false, "", Where::first},
      {"no UserKnownHostsFile named, unknown host", "  StrictHostKeyChecking accept-new\n", "", std::nullopt, "",
       Where::own, "@NAME@", "lab", false, false},
      {"HostKeyAlias, new", "  StrictHostKeyChecking accept-new\n  HostKeyAlias LabAlias\n", "", true, "",
       Where::first, "labalias"},
      {"HostKeyAlias, known", "  StrictHostKeyChecking yes\n  HostKeyAlias labalias\n", "labalias @KEY@\n", true, ""},
      // The address's own line is no help once the alias's key differs.
      {"HostKeyAlias, changed", "  StrictHostKeyChecking accept-new\n  HostKeyAlias labalias\n",
       "labalias @OTHER@\n@NAME@ @KEY@\n", false, "the ssh-ed25519 host key of labalias " + kChanged},
      {"HashKnownHosts yes, unknown host", "  StrictHostKeyChecking accept-new\n  HashKnownHosts yes\n", "", true, "",
       Where::first},
      {"upper-case name, hashed line of its key", "  StrictHostKeyChecking yes\n", "[localhost]:@PORT@ @KEY@\n", true,
       "", Where::nowhere, "@NAME@", "LOCALHOST", true},
      {"upper-case name, hashed line of another key", "  StrictHostKeyChecking accept-new\n",
       "[localhost]:@PORT@ @OTHER@\n", false, "the ssh-ed25519 host key of [localhost]:@PORT@ " + kChanged,
       Where::nowhere, "@NAME@", "LOCALHOST", true},
  };
  for (const Row& row : rows) run(row);
}

// A host certificate whose principals name the host first of several, trusted through its CA.
TEST_F(HostKeys, AHostCertificateAmongSeveralPrincipals) {
#ifndef BRINDLEX_LIBSSH2_HOST_CERTS
  GTEST_SKIP() << "this libssh2 takes no host certificates";
#endif
  test::TempHome home;
  const fs::path dir = home.path() / "cert";
  fs::create_directories(dir);
  auto sh = [](const std::string& cmd) { return test::run_local(cmd + " 2>&1").status; };
  ASSERT_EQ(sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + quote_word((dir / "ca").string())), 0);
  ASSERT_EQ(sh("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + quote_word((dir / "hostkey").string())), 0);
  ASSERT_EQ(sh("/usr/bin/ssh-keygen -q -s " + quote_word((dir / "ca").string()) + " -I bx -h -n 127.0.0.1,localhost " +
               quote_word((dir / "hostkey.pub").string())),
            0);
  ::chmod(dir.c_str(), 0755);
  auto sshd = host.start_private_sshd("HostKey " + (dir / "hostkey").string() + "\nHostCertificate " +
                                      (dir / "hostkey-cert.pub").string());
  const std::string ca = key_of(dir / "ca.pub");
  const std::string config = "Host *\n  User " + host.user() + "\n  IdentityFile " + host.key_path().string() +
                             "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking yes\n"
                             "  GlobalKnownHostsFile /dev/null\n  UserKnownHostsFile " + (dir / "known_hosts").string() + "\n";
  test::write_file(dir / "known_hosts", "@cert-authority [127.0.0.1]:" + std::to_string(sshd->port()) + " " + ca + "\n");
  test::write_file(dir / "config", config);
  const auto r = test::run_local("/usr/bin/ssh -F " + quote_word((dir / "config").string()) + " -p " +
                                 std::to_string(sshd->port()) + " 127.0.0.1 echo openssh-ok 2>&1 </dev/null");
  ASSERT_THAT(r.output, HasSubstr("openssh-ok"));
  test::write_file(home.path() / ".ssh" / "config", config);
  auto out = ssh::exec(SshTarget{"127.0.0.1", sshd->port(), "", SshAuth::key(host.key_path().string())}, "echo ok");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output, "ok\n");
}

// Names a ProxyCommand would run (%h, %p, %r) are refused before anything runs, with or without
// an `ssh` client; OpenSSH refuses them too, but for white space in a user name.
TEST_F(HostKeys, NamesAProxyCommandWouldRunAreRefused) {
  test::TempHome home;
  const fs::path dir = home.path();
  const std::string started = (dir / "started").string(), marker = (dir / "marker").string();
  const std::string config = "Host *\n  ProxyCommand touch " + started + "; echo %h %p %r\n  BatchMode yes\n";
  test::write_file(dir / ".ssh" / "config", config);
  const std::string touch = "touch " + marker;
  struct Case {
    std::string host, user;
    bool openssh_runs;  // OpenSSH starts the ProxyCommand
  };
  const std::vector<Case> cases = {
      {"127.0.0.1;" + touch + ";", "", false}, {"$(" + touch + ")", "", false}, {"`" + touch + "`", "", false},
      {"127.0.0.1 " + marker, "", false},      {"lab", "x;" + touch + ";", false}, {"lab", "$(" + touch + ")", false},
      {"lab", "`" + touch + "`", false},       {"lab", "x " + marker, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.user);
    const auto r = test::run_local("/usr/bin/ssh -F " + quote_word((dir / ".ssh" / "config").string()) +
                                   (c.user.empty() ? "" : " -l " + quote_word(c.user)) + " " + quote_word(c.host) +
                                   " true 2>&1 </dev/null");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(fs::exists(started), c.openssh_runs) << r.output;
    EXPECT_FALSE(fs::exists(marker)) << r.output;
    fs::remove(started);
    for (const bool builtin : {false, true}) {
      PathWithoutSsh path(builtin, dir / "bin");
      auto out = ssh::exec(SshTarget{c.host, 22, c.user, SshAuth::key(host.key_path().string())}, "true");
      ASSERT_FALSE(out);
      EXPECT_THAT(out.error(), HasSubstr("contains invalid characters")) << builtin;
      EXPECT_FALSE(fs::exists(started)) << builtin;
      EXPECT_FALSE(fs::exists(marker)) << builtin;
    }
  }
}

// An empty key path names no file: the agent's keys and the default key files are offered, as
// `ssh` does without -i.
TEST_F(HostKeys, AnEmptyKeyPathOffersTheDefaultKeys) {
  for (const bool builtin : {false, true}) {
    SCOPED_TRACE(builtin ? "built-in reader" : "ssh -G");
    test::TempHome home;
    const fs::path key = home.path() / ".ssh" / "id_ed25519";
    test::write_file(key, test::read_file(host.key_path()));
    ::chmod(key.c_str(), 0600);
    const std::string agent = std::getenv("SSH_AUTH_SOCK") != nullptr ? std::getenv("SSH_AUTH_SOCK") : "";
    ::unsetenv("SSH_AUTH_SOCK");
    // A server for each: a cached session would skip authentication.
    auto sshd = host.start_private_sshd();
    auto again = host.start_private_sshd();
    {
      PathWithoutSsh path(builtin, home.path() / "bin");
      auto by_file = ssh::exec(SshTarget{"127.0.0.1", sshd->port(), host.user(), SshAuth::key("")}, "echo file");
      ASSERT_TRUE(by_file) << by_file.error();
      EXPECT_EQ(by_file->output, "file\n");
      // No key file at all: the agent's keys.
      fs::remove(key);
      host.use_agent();
      auto by_agent = ssh::exec(SshTarget{"127.0.0.1", again->port(), host.user(), SshAuth::key("")}, "echo agent");
      ASSERT_TRUE(by_agent) << by_agent.error();
      EXPECT_EQ(by_agent->output, "agent\n");
    }
    if (agent.empty()) ::unsetenv("SSH_AUTH_SOCK");
    else ::setenv("SSH_AUTH_SOCK", agent.c_str(), 1);
  }
}

}  // namespace
}  // namespace brindlex
