#pragma once
// The byte stream a session runs over: a TCP connection, the standard input and output of the
// user's ProxyCommand, or a direct-tcpip channel of the jump host before it.
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "ssh/destination.hpp"

namespace brindlex::ssh {

struct Transport {
  int fd = -1;  // the session's socket; the session closes it
  // Keeps what carries the stream (the jump host's session, the proxy command) alive; released
  // after the socket is closed.
  std::shared_ptr<void> carrier;
};

// The stream to chain.back(), through the hosts before it (each one's session kept and shared by
// every stream through it while one is open). `permanent`: trying again cannot change the answer.
Result<Transport> open_transport(const std::vector<Destination>& chain, bool& permanent);

}  // namespace brindlex::ssh
