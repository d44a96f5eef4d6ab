#pragma once
// Where a target really is, as the user's own `ssh` would see it: the OpenSSH configuration
// (~/.ssh/config, /etc/ssh/ssh_config) applied to the host the settings name.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ssh/target.hpp"

namespace brindlex::ssh {

// OpenSSH's host patterns: `*` any run, `?` one character, nothing else special ("[host]:port").
bool wildcard_match(std::string_view pattern, std::string_view name);
std::string ascii_lower(std::string_view s);

// StrictHostKeyChecking: what a host key no file knows leads to.
enum class StrictHostKeys {
  ask,         // OpenSSH's default; no one is there to ask, so it is recorded as accept-new does
  yes,         // refused
  accept_new,  // recorded
  no,          // recorded; a changed key is refused all the same
};

// One host as the configuration resolves it.
struct Destination {
  std::string name;  // as the settings (or a ProxyJump entry) wrote it
  std::string host;  // HostName
  std::uint16_t port = 22;
  std::string user;
  bool user_from_config = false;  // the settings named no user
  // Key files in the order OpenSSH tries them, `~` and `%` tokens expanded; OpenSSH's default
  // files when the configuration names none (`identity_files_named` false).
  std::vector<std::string> identity_files;
  bool identity_files_named = false;
  bool identities_only = false;
  std::vector<std::string> certificate_files;
  // ProxyJump hops as written ("user@host:port", ...), first hop first; "none" is dropped.
  std::vector<std::string> jumps;
  std::string proxy_command;  // ProxyCommand with its tokens expanded; "none" is dropped
  std::vector<std::string> user_known_hosts;  // "none" dropped
  std::vector<std::string> global_known_hosts;
  // The configuration named its own UserKnownHostsFile: a new key goes to the first one.
  bool user_known_hosts_named = false;
  StrictHostKeys strict_host_keys = StrictHostKeys::ask;
  std::string host_key_alias;  // HostKeyAlias, lowercased; empty: none
  bool hash_known_hosts = false;
  int connect_timeout_s = 0;  // 0: none set
  // ServerAliveInterval and ServerAliveCountMax; 0: not set (the program's own keep-alive applies).
  int server_alive_interval_s = 0;
  int server_alive_count_max = 0;
  bool operator==(const Destination&) const = default;
};

// Where the configuration is read from. Empty `config_file`: OpenSSH's own choice (the user's
// file and then the system's); otherwise that file alone, as `ssh -F`.
struct ConfigSource {
  std::filesystem::path config_file;
  std::filesystem::path system_file = "/etc/ssh/ssh_config";
  std::filesystem::path home;
  std::string local_user;
};
// The user's home and the files OpenSSH would read for this process. Where $HOME is not the
// account's home (a sandbox), the configuration under $HOME is the one read.
ConfigSource default_config_source();

// Whether OpenSSH's client takes `name` and `user` as given on its command line: shell
// metacharacters, white space and control characters (and a leading `-`) are refused, since
// a ProxyCommand's %h and %r place them in a shell command. The error says which is refused.
Result<void> check_names(std::string_view name, std::string_view user);

// Resolves `name` with `ssh -G` where an OpenSSH client is installed, else with read_config,
// once check_names passed. `port` 0 and an empty `user` take the configuration's values.
Result<Destination> resolve_destination(const std::string& name, std::uint16_t port, const std::string& user);

// `ssh -G`'s output parsed into a destination; `~` expanded with `home`.
Destination parse_ssh_g(std::string_view text, const std::string& name, const std::filesystem::path& home);

// This program's own reader of the common subset (Host patterns with * ? !, Include, HostName,
// Port, User, IdentityFile, IdentitiesOnly, CertificateFile, ProxyJump, ProxyCommand,
// UserKnownHostsFile, GlobalKnownHostsFile, StrictHostKeyChecking, HostKeyAlias, HashKnownHosts,
// ConnectTimeout, ServerAliveInterval, ServerAliveCountMax); Match blocks are skipped. Host
// patterns match the name as given; the host name found is lowercased, as OpenSSH does.
Destination read_config(const ConfigSource& source, const std::string& name, std::uint16_t port,
                        const std::string& user);

// "user@host:port" (each part but the host optional; IPv6 in brackets) as a ProxyJump entry.
struct JumpSpec {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
};
Result<JumpSpec> parse_jump(std::string_view entry);

// The chain of hosts to reach `target`, first hop first, the target itself last, each resolved
// through the configuration. A hop that names a loop or more than 8 hops fails.
Result<std::vector<Destination>> resolve_chain(const SshTarget& target);

// resolve_chain as last answered for the same target and configuration: resolved again once it is
// 30 s old, or at once when one of the configuration files read (the user's, the system's and
// what they Include) has changed. Failures are not kept.
Result<std::shared_ptr<const std::vector<Destination>>> cached_chain(const SshTarget& target);

// What identifies a chain's connection: every hop's user, address, port and proxy command.
std::string chain_key(std::span<const Destination> chain);

// "lab → 10.1.2.3:2222 as alice, through bastion.example.org" for what the user sees.
std::string describe_chain(const std::vector<Destination>& chain);
// The same for the target as configured now; the error names why it cannot be resolved.
std::string describe_destination(const SshTarget& target);

}  // namespace brindlex::ssh
