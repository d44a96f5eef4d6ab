#pragma once
// Host keys as OpenSSH checks them: the known_hosts files of the user, of the system and of the
// configuration, and the program's own beside the settings file, where first-seen keys are kept
// unless the configuration names a UserKnownHostsFile.
#include <libssh2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "ssh/destination.hpp"

namespace brindlex {

// Drops every entry recorded for host:port in the program's own file, so the next contact records
// the key it meets. For an address that now belongs to another machine (a cloud machine's address
// handed out again). A missing file is fine; the error is the system's message.
Result<void> forget_known_host(std::string_view host, std::uint16_t port = 22);

namespace ssh {

// One key line that applies to a host.
struct KnownKey {
  std::string file;
  int line = 0;
  std::string marker;  // "", "@revoked" or "@cert-authority"
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string blob;    // the key, decoded
};

// Every line of `files` that applies to `host` on `port` ("[host]:port" off port 22): plain
// names, hashed names, wildcard patterns and negations, as OpenSSH matches them.
std::vector<KnownKey> known_keys_for(const std::vector<std::string>& files, const std::string& host,
                                     std::uint16_t port);

// The host and port the known_hosts files know `dest` by: its HostKeyAlias, which names no port,
// or its own. Host certificates must name that host among their principals.
struct KnownHostName {
  std::string host;
  std::uint16_t port = 22;
};
KnownHostName known_host_of(const Destination& dest);

// The host key algorithms in the order to offer: certificates first where a @cert-authority line
// applies to the host, then the types recorded for it (as OpenSSH orders them), then the rest of
// `supported`, certificates last.
std::string host_key_order(const std::vector<KnownKey>& known, const std::vector<std::string>& supported);

// The known_hosts files read for a host: `user_files` and `global_files` as the configuration
// names them (missing ones skipped), then the program's own.
std::vector<std::string> known_hosts_files(const std::vector<std::string>& user_files,
                                           const std::vector<std::string>& global_files);

// The host key check: a key revoked or differing from every recorded key of its type refuses
// (naming file, line and the `ssh-keygen -R` that removes it); a host known only with other key
// types refuses; a host no file knows passes, its key the answer (verify_host_key decides).
// A host certificate is trusted through a @cert-authority line; one that does not pass (and is not
// revoked) leaves its plain key to be checked as any other. `permanent`: refused, and asking again
// gets the same answer. The answer is the key to record: none where a line or a CA knows it.
Result<std::string> check_host_key(std::string_view key, const std::vector<KnownKey>& known, const std::string& host,
                                   std::uint16_t port, bool& permanent);

// check_host_key on the session's key for `dest` (`known`: its lines), then its StrictHostKeyChecking
// for a key no file knows: refused under "yes", else recorded where OpenSSH records it, the first
// UserKnownHostsFile the configuration names (hashed under HashKnownHosts), or the program's own
// file where it names none.
Result<void> verify_host_key(LIBSSH2_SESSION* s, const std::vector<KnownKey>& known, const Destination& dest,
                             bool& permanent);

}  // namespace ssh
}  // namespace brindlex
