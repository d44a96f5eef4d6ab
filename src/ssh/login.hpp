#pragma once
// Reaching an SSH server: the TCP connection, the server's host key checked against the known
// hosts files, and authentication with what the settings choose.
#include <libssh2.h>

#include <cstdint>
#include <string>

#include "ssh/target.hpp"
#include "base/result.hpp"

namespace brindlex::ssh {

std::string os_error(int err);
// libssh2's last error as "[Session(-18)] Authentication failed ...".
std::string session_error(LIBSSH2_SESSION* s);

// A connected TCP socket (blocking, with read and write time-outs, no Nagle), within 10 s.
Result<int> connect_tcp(const std::string& host, std::uint16_t port);

// Checks the server's key against ~/.ssh/known_hosts and the program's own known_hosts; a host
// that neither knows is recorded in the program's file (OpenSSH's accept-new).
Result<void> verify_host_key(LIBSSH2_SESSION* s, const std::string& host, std::uint16_t port);

// Authenticates as target.user with target.auth (key, password or agent). `refused`: the
// server refused what was offered, or the key cannot be used without a passphrase, so that trying
// again would only be refused again.
Result<void> authenticate(LIBSSH2_SESSION* s, const SshTarget& target, bool& refused);

}  // namespace brindlex::ssh
