/*
 * Checks how an SSH target becomes the chain of hosts to connect through, largely by asking the
 * installed OpenSSH client the same question. The client's `ssh -G` output is parsed into the same
 * Destination that the built-in reader yields, so the two can be compared field by field. The
 * later tests resolve whole targets, jump hosts included, from a configuration written under a
 * temporary home, which has to be in place before the first lookup. The tests of name checking and
 * jump parsing need no such home.
 */
#include "ssh/destination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/shell_escape.hpp"
#include "support/temp_home.hpp"

namespace brindlex::ssh {
namespace {

using ::testing::HasSubstr;

// `-G` makes the client print the settings it would use and exit without connecting. Port 0 or an
// empty user adds no option, so the file's value or the client's default stands; 2200 and "bob"
// add `-p 2200` and `-l` with the name. The exit status is dropped: stderr is merged into the
// result, so a refusal is recognized by its text.
std::string ssh_g(const std::string& file, const std::string& host, std::uint16_t port, const std::string& user) {
  std::string cmd = "ssh -G -F " + quote_word(file);
  if (port != 0) cmd += " -p " + std::to_string(port);
  if (!user.empty()) cmd += " -l " + quote_word(user);
  // `--` ends the options, so a host that begins with a dash stays a host. The quoting matters
  // because popen runs a shell: a name such as `$(touch x)` has to reach ssh as written, not be
  // expanded on the way.
  cmd += " -- " + quote_word(host) + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The reader of the common subset against OpenSSH's own evaluation of the same files.
TEST(ConfigReader, AgreesWithOpenSsh) {
  test::TempHome home;
  const auto dir = home.path() / ".ssh";
  const std::string inc = (dir / "conf.d").string();
  test::write_file(dir / "conf.d" / "lab.conf", "Host lab\n  HostName 10.1.2.3\n  Port 2222\n  User alice\n");
  // Port 0 and an empty user mean that neither was typed. A null config stands for the Include
  // line, which holds the temporary path and so cannot be a literal.
  struct Case {
    const char* config;
    const char* host;
    std::uint16_t port;
    const char* user;
  };
  const std::string include_line = "Include " + inc + "/*.conf\n";
  // No expected values are written here, since ssh supplies them. The first value obtained for a
  // setting wins, and the command line comes before the file: the second row ends with port 2200
  // and bob, not 2222 and alice. In the third, a.example.org matches the first block and gets User
  // web; in the fourth, the negated pattern shuts secret.example.org out of that block, so it
  // falls to `Host *` and User fallback. In the fifth, `%h` turns node7 into node7.cluster.local.
  // IdentityFile is the exception that accumulates, so the sixth row has two keys.
  const std::vector<Case> cases = {
      {"Host lab\n  HostName 10.1.2.3\n  Port 2222\n  User alice\n  IdentityFile ~/.ssh/lab_key\n", "lab", 0, ""},
      {"Host lab\n  HostName 10.1.2.3\n  Port 2222\n  User alice\n", "lab", 2200, "bob"},
      {"Host *.example.org !secret.example.org\n  User web\nHost *\n  User fallback\n", "a.example.org", 0, ""},
      {"Host *.example.org !secret.example.org\n  User web\nHost *\n  User fallback\n", "secret.example.org", 0, ""},
      {"Host node?\n  HostName %h.cluster.local\n  ProxyJump bastion,jump2:2201\n", "node7", 0, ""},
      {"Host lab\n  User first\nHost lab\n  User second\n  IdentitiesOnly yes\n  IdentityFile ~/.ssh/a\n"
       "  IdentityFile ~/.ssh/b\n",
       "lab", 0, ""},
      {"HostName=elsewhere\nPort = 2022\n", "x", 0, ""},
      {"Host \"quoted\"\n  HostName q.example\n", "quoted", 0, ""},
      {"Host lab\n  ProxyJump none\n", "lab", 0, ""},
      {"Match all\n  User everyone\n", "lab", 0, ""},
      {"Host lab\n  ServerAliveInterval 5\n  ServerAliveCountMax 2\nHost *\n  ServerAliveInterval 9\n", "lab", 0, ""},
      {"Host lab\n  StrictHostKeyChecking yes\n  HostKeyAlias LabAlias\n  UserKnownHostsFile ~/.ssh/first ~/.ssh/second\n"
       "  HashKnownHosts yes\nHost *\n  StrictHostKeyChecking no\n  HostKeyAlias other\n",
       "lab", 0, ""},
      {"Host *\n  StrictHostKeyChecking accept-new\n  UserKnownHostsFile none\n  GlobalKnownHostsFile none\n", "x", 0, ""},
      {"Host lab\n  StrictHostKeyChecking off\n", "lab", 0, ""},
      // Host patterns match the name as written; the host name is then lowercased.
      {"Host lab\n  Port 1111\nHost LAB\n  Port 2222\n  HostName Lab.Example\n", "LAB", 0, ""},
      {"Host *\n  HostName %h.Cluster\n", "NODE", 0, ""},
  };
  std::vector<Case> all = cases;
  all.push_back({nullptr, "lab", 0, ""});  // through Include
  for (const auto& c : all) {
    const std::string text = c.config != nullptr ? c.config : include_line;
    SCOPED_TRACE(text + " / " + c.host);
    const auto file = dir / "config";
    test::write_file(file, text);
    ConfigSource src;
    src.config_file = file;
    src.home = home.path();
    // Rows that set no User leave ssh with the account running the test, so the reader has to
    // start from that same account; a made-up name would differ there.
    src.local_user = default_config_source().local_user;
    const Destination mine = read_config(src, c.host, c.port, c.user);
    // Both readers are given the same home directory, so the key and known_hosts paths they return
    // can be compared as they are.
    const Destination theirs = parse_ssh_g(ssh_g(file.string(), c.host, c.port, c.user), c.host, home.path());
    EXPECT_EQ(mine.host, theirs.host);
    EXPECT_EQ(mine.port, theirs.port);
    EXPECT_EQ(mine.user, theirs.user);
    EXPECT_EQ(mine.identity_files, theirs.identity_files);
    EXPECT_EQ(mine.identity_files_named, theirs.identity_files_named);
    EXPECT_EQ(mine.identities_only, theirs.identities_only);
    EXPECT_EQ(mine.jumps, theirs.jumps);
    EXPECT_EQ(mine.server_alive_interval_s, theirs.server_alive_interval_s);
    EXPECT_EQ(mine.server_alive_count_max, theirs.server_alive_count_max);
    EXPECT_EQ(mine.strict_host_keys, theirs.strict_host_keys);
    EXPECT_EQ(mine.host_key_alias, theirs.host_key_alias);
    EXPECT_EQ(mine.user_known_hosts, theirs.user_known_hosts);
    EXPECT_EQ(mine.user_known_hosts_named, theirs.user_known_hosts_named);
    EXPECT_EQ(mine.global_known_hosts, theirs.global_known_hosts);
    EXPECT_EQ(mine.hash_known_hosts, theirs.hash_known_hosts);
  }
}

// What both readers make of the host key settings, and of none.
TEST(ConfigReader, HostKeySettings) {
  test::TempHome home;
  const auto file = home.path() / ".ssh" / "config";
  ConfigSource src;
  src.config_file = file;
  src.home = home.path();
  // The user is not compared in this test, so any name will do.
  src.local_user = "me";
  // Runs both readers on one name, so that each expectation below is checked against the two
  // results. The file is read at the time of the call and has to be written first.
  auto both = [&](const std::string& name) {
    return std::vector<Destination>{read_config(src, name, 0, ""),
                                    parse_ssh_g(ssh_g(file.string(), name, 0, ""), name, home.path())};
  };
  test::write_file(file, "Host lab\n  StrictHostKeyChecking yes\n  HostKeyAlias LabAlias\n"
                         "  UserKnownHostsFile ~/.ssh/first ~/.ssh/second\n  HashKnownHosts yes\n"
                         "Host none\n  UserKnownHostsFile none\n  StrictHostKeyChecking accept-new\n");
  for (const Destination& d : both("lab")) {
    EXPECT_EQ(d.strict_host_keys, StrictHostKeys::yes);
    // Written as LabAlias, the alias comes back in lower case from both readers.
    EXPECT_EQ(d.host_key_alias, "labalias");
    // Two paths on one line stay two entries in their order, with `~` replaced by the test's home.
    EXPECT_EQ(d.user_known_hosts, (std::vector<std::string>{(home.path() / ".ssh/first").string(),
                                                            (home.path() / ".ssh/second").string()}));
    EXPECT_TRUE(d.user_known_hosts_named);
    EXPECT_TRUE(d.hash_known_hosts);
  }
  for (const Destination& d : both("none")) {
    EXPECT_EQ(d.strict_host_keys, StrictHostKeys::accept_new);
    EXPECT_TRUE(d.user_known_hosts.empty());
    // `none` empties the list and leaves the flag false, just as when nothing is set. Only the
    // empty list tells it from the defaults checked below.
    EXPECT_FALSE(d.user_known_hosts_named);
  }
  // No block matches this name, so these are the defaults: ask, no alias, no hashing and the two
  // usual files in the home's .ssh.
  for (const Destination& d : both("other")) {
    EXPECT_EQ(d.strict_host_keys, StrictHostKeys::ask);
    EXPECT_EQ(d.host_key_alias, "");
    EXPECT_EQ(d.user_known_hosts, (std::vector<std::string>{(home.path() / ".ssh/known_hosts").string(),
                                                            (home.path() / ".ssh/known_hosts2").string()}));
    EXPECT_FALSE(d.user_known_hosts_named);
    EXPECT_FALSE(d.hash_known_hosts);
  }
}

// Host and user names as OpenSSH's client takes them from its command line (its verdict is asked
// first in each row); white space in a user name is refused here where OpenSSH takes it.
TEST(CheckNames, RefusesWhatOpenSshRefuses) {
  // With `-F /dev/null` no configuration has a say, only the names. The verdict is read from the
  // text: no complaint about characters, and a resolved `hostname` setting at the start of a line.
  // Asking for both keeps some other failure from passing as acceptance.
  auto openssh_takes = [](const std::string& host, const std::string& user) {
    const std::string out = ssh_g("/dev/null", host, 0, user);
    return out.find("contains invalid characters") == std::string::npos && out.find("\nhostname ") != std::string::npos;
  };
  struct Case {
    std::string host, user;
    bool openssh;
    std::string refused;  // which name mine refuses; empty: taken
  };
  // These double as the words of the error message: a row refused for its host expects "the host
  // name '" in it.
  const std::string host = "host name", user = "user name";
  // The rules differ by position. `$` and a backslash are taken within a user name but not in a
  // host, and a backslash that ends the user name is refused. The literals are split after `\x01`
  // because a hex escape swallows the hex digits that follow: "\x01b" would be one escape, not a
  // control character and a b.
  const std::vector<Case> cases = {
      {"lab.example.org", "alice", true, ""},
      {"127.0.0.1", "", true, ""},
      {"LAB", "HOST$", true, ""},
      {"lab*?!#~%[", "a$b\\c", true, ""},
      {"127.0.0.1;touch x;", "", false, host},
      {"$(touch x)", "", false, host},
      {"`touch x`", "", false, host},
      {"lab x", "", false, host},
      {"lab\tx", "", false, host},
      {"lab\x01" "x", "", false, host},
      {"a'b", "", false, host},
      {"a\"b", "", false, host},
      {"a\\b", "", false, host},
      {"a$b", "", false, host},
      {"a&b|c<d>e", "", false, host},
      {"a(b){c}", "", false, host},
      {"lab", "a;touch x;", false, user},
      {"lab", "$(touch x)", false, user},
      {"lab", "`touch x`", false, user},
      {"lab", "a -oProxyCommand=x", false, user},
      {"lab", "a\tb", false, user},
      {"lab", "a\x01" "b", false, user},
      {"lab", "ab\\", false, user},
      {"lab", "a'b", false, user},
      {"lab", "a(b)", false, user},
      {"lab", "a b", true, user},  // stricter than OpenSSH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.user);
    EXPECT_EQ(openssh_takes(c.host, c.user), c.openssh);
    auto mine = check_names(c.host, c.user);
    EXPECT_EQ(mine.has_value(), c.refused.empty());
    // error() may be read only when there is no value, so rows whose names are taken skip this.
    if (!mine) EXPECT_THAT(mine.error(), HasSubstr("the " + c.refused + " '"));
  }
}

// The chain is resolved once, not for every command, and again as soon as a file it came from
// changes (an Include'd one too). A stand-in `ssh` first on PATH counts the resolutions.
TEST(CachedChain, ResolvedAgainOnlyWhenTheConfigurationChanges) {
  test::TempHome home;
  const auto bin = home.path() / "bin";
  const auto log = home.path() / "resolutions";
  // Each run appends one line to the log and then becomes the real client. That one is called by
  // its full path, since a plain `ssh` would find this script again.
  test::write_file(bin / "ssh", "#!/bin/sh\necho \"$*\" >>'" + log.string() + "'\nexec /usr/bin/ssh \"$@\"\n");
  // The PATH search passes over a file without execute permission, and the real client would then
  // run uncounted.
  ASSERT_EQ(::chmod((bin / "ssh").c_str(), 0755), 0);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto resolutions = [&] {
    const std::string text = test::read_file(log);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto conf = home.path() / ".ssh" / "config";
  const auto inc = home.path() / ".ssh" / "conf.d" / "lab.conf";
  // `ssh` takes `~` for the account's home, not this HOME: the path is written whole.
  const std::string include = "Include " + (home.path() / ".ssh" / "conf.d").string() + "/*.conf\n";
  // The Include stands before any Host line and so applies to every name; inside a block it would
  // count only for that block's hosts.
  test::write_file(conf, include + "Host *\n  User alice\n");
  test::write_file(inc, "Host lab\n  HostName 10.1.1.1\n");
  // Port 22 and an empty user leave both to the configuration, which is how port 2222 and user
  // carol can come out further down.
  const SshTarget lab{"lab", 22, "", SshAuth::agent()};
  auto first = cached_chain(lab);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->back().host, "10.1.1.1");
  for (int i = 0; i < 3; ++i) {
    auto again = cached_chain(lab);
    ASSERT_TRUE(again) << again.error();
    // The same pointer, not merely an equal chain: the stored object is handed out again. As
    // `first` still holds it, a newly made chain could not have the same address.
    EXPECT_EQ(again->get(), first->get());
  }
  // Four lookups so far, one run of ssh.
  EXPECT_EQ(resolutions(), 1);
  // The address with the user the alias takes leads to the same connection.
  auto direct = cached_chain(SshTarget{"10.1.1.1", 22, "alice", SshAuth::agent()});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(chain_key(**direct), chain_key(**first));
  // The address and port are the same and only the user differs, which has to be enough for
  // another key.
  EXPECT_NE(chain_key(**cached_chain(SshTarget{"10.1.1.1", 22, "bob", SshAuth::agent()})), chain_key(**first));
  // Counted afresh, because the lookups by address may have run ssh too; only the rise caused by
  // the rewritten file is checked below.
  const auto before = resolutions();
  test::write_file(inc, "Host lab\n  HostName 10.2.2.2\n  Port 2222\n");
  auto moved = cached_chain(lab);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)->back().host, "10.2.2.2");
  EXPECT_EQ((*moved)->back().port, 2222);
  // Rewriting the included file alone, with the main one untouched, costs exactly one more run.
  EXPECT_EQ(resolutions(), before + 1);
  // Now the main file changes and the included one stays, so the new user has to come from `Host
  // *`.
  test::write_file(conf, include + "Host *\n  User carol\n");
  auto renamed = cached_chain(lab);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ((*renamed)->back().user, "carol");
  ::setenv("PATH", old_path.c_str(), 1);
}

// Where the reader stops (Match on a host name), OpenSSH's own client still resolves it.
TEST(ResolveDestination, UsesOpenSshWhereInstalled) {
  test::TempHome home;
  test::write_file(home.path() / ".ssh" / "config",
                   "Match host lab\n  HostName 10.9.8.7\n  User matched\nHost lab\n  Port 2201\n"
                   "Host bastion\n  HostName 192.0.2.1\n  User jumper\n  ProxyJump none\n"
                   "Host lab\n  ProxyJump bastion\n  IdentityFile ~/.ssh/lab\n");
  // With no port or user typed, the settings are gathered from three blocks: address and user from
  // the Match, port 2201 from the first `Host lab`, and the jump and key from the second.
  auto d = resolve_destination("lab", 0, "");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->host, "10.9.8.7");
  EXPECT_EQ(d->port, 2201);
  EXPECT_EQ(d->user, "matched");
  EXPECT_TRUE(d->user_from_config);
  EXPECT_EQ(d->identity_files, std::vector<std::string>{(home.path() / ".ssh" / "lab").string()});
  EXPECT_EQ(d->jumps, std::vector<std::string>{"bastion"});

  auto chain = resolve_chain(SshTarget{"lab", 22, "", SshAuth::agent()});
  ASSERT_TRUE(chain) << chain.error();
  // The chain runs in connecting order, first jump first and the target last, so back() is always
  // the target. The bastion's own `ProxyJump none` adds no further hop.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].host, "192.0.2.1");
  EXPECT_EQ((*chain)[0].user, "jumper");
  // The jump is described by its name in the configuration, not by its address 192.0.2.1.
  EXPECT_EQ(describe_chain(*chain), "lab → 10.9.8.7:2201 as matched, through bastion");
  // Settings the user typed win over the configuration; port 22 is the settings' default.
  chain = resolve_chain(SshTarget{"lab", 2222, "carol", SshAuth::agent()});
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ(chain->back().port, 2222);
  EXPECT_EQ(chain->back().user, "carol");
  // The flag was true above, where the Match block supplied the user; a typed user clears it.
  EXPECT_FALSE(chain->back().user_from_config);
}

// A name with a leading dash would reach ssh as an option, here one that sets a command to run, so
// it has to be refused as no host name.
TEST(ResolveDestination, RefusesWhatWouldBeAnOptionAndNamesAConfigError) {
  test::TempHome home;
  auto opt = resolve_destination("-oProxyCommand=touch /tmp/x", 0, "");
  ASSERT_FALSE(opt);
  EXPECT_THAT(opt.error(), HasSubstr("is not a host name"));
  test::write_file(home.path() / ".ssh" / "config", "Host lab\n  NoSuchOption yes\n");
  auto bad = resolve_destination("lab", 0, "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("the SSH configuration could not be read: "));
  // The client's own words are passed on, with the line of the faulty option and its name in lower
  // case.
  EXPECT_THAT(bad.error(), HasSubstr("line 2: Bad configuration option: nosuchoption"));
}

TEST(ResolveDestination, JumpChainsNestAndLoopsEnd) {
  test::TempHome home;
  test::write_file(home.path() / ".ssh" / "config",
                   "Host inner\n  ProxyJump b1,b2:2022\nHost b1\n  User u1\nHost loop\n  ProxyJump loop2\n"
                   "Host loop2\n  ProxyJump loop\n");
  // The typed user "me" belongs to inner alone: b1 takes u1 from its own block. b2 has no block,
  // and its port 2022 comes from the jump list.
  auto chain = resolve_chain(SshTarget{"inner", 22, "me", SshAuth::agent()});
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].name, "b1");
  EXPECT_EQ((*chain)[0].user, "u1");
  EXPECT_EQ((*chain)[1].name, "b2");
  EXPECT_EQ((*chain)[1].port, 2022);
  EXPECT_EQ((*chain)[2].name, "inner");
  // loop jumps through loop2, which jumps through loop again. Following that has to end in an
  // error, not go on without end.
  auto loop = resolve_chain(SshTarget{"loop", 22, "me", SshAuth::agent()});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error(), HasSubstr("form a loop"));
}

TEST(ParseJump, Forms) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* user;
  };
  // Port 0 and an empty user mean that the text gave none. Brackets part an IPv6 address from its
  // port, so `[2001:db8::1]:22` yields port 22, while the bare `2001:db8::2` is all host: its last
  // colon starts no port.
  for (const Case& c : {Case{"bastion", "bastion", 0, ""}, Case{"alice@b:2200", "b", 2200, "alice"},
                        Case{"[2001:db8::1]:22", "2001:db8::1", 22, ""}, Case{"ssh://u@h:7", "h", 7, "u"},
                        Case{"2001:db8::2", "2001:db8::2", 0, ""}}) {
    auto j = parse_jump(c.text);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(j->host, c.host) << c.text;
    EXPECT_EQ(j->port, c.port) << c.text;
    EXPECT_EQ(j->user, c.user) << c.text;
  }
}

}  // namespace
}  // namespace brindlex::ssh
