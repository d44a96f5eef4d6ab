#pragma once
// Reaching an SSH server: the TCP connection to every address of its name, and authentication
// with the settings' choice or the keys OpenSSH would offer.
#include <libssh2.h>

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "ssh/destination.hpp"
#include "ssh/target.hpp"

namespace brindlex::ssh {

std::string os_error(int err);
// libssh2's last error as "[Session(-18)] Authentication failed ...".
std::string session_error(LIBSSH2_SESSION* s);

// A path with a leading `~` in the home folder.
std::string expand_home(const std::string& path);

// A connected TCP socket (blocking, with read and write time-outs, no Nagle) to the first address
// of `host` that answers, each within `timeout_s` (0: 10 s). `permanent`: the name does not exist.
Result<int> connect_tcp(const std::string& host, std::uint16_t port, bool& permanent, int timeout_s = 0);

// Authenticates as dest.user: with `auth` where it is a password or a key file (the key through
// the agent where the agent holds it, then the file, with its -cert.pub); otherwise (agent or
// null, as for jump hosts) every agent key in the agent's order, or with IdentitiesOnly only
// those of the configuration's files, then those files themselves. Errors name the user and what
// was offered. `refused`: trying again would be refused again.
Result<void> authenticate(LIBSSH2_SESSION* s, const Destination& dest, const SshAuth* auth, bool& refused);

}  // namespace brindlex::ssh

namespace brindlex::ssh {

// On a session made for the connected socket `fd` (blocking, its time-out set): the algorithm
// preferences with the host key types recorded for the host first, the handshake, the host key
// check and authentication. `refused`: failed in a way that trying again cannot change.
Result<void> login(LIBSSH2_SESSION* s, int fd, const Destination& dest, const SshAuth* auth, bool& refused);

}  // namespace brindlex::ssh
