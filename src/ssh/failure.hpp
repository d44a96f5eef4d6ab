#pragma once
// Why a remote command has no answer: what the SSH layer's calls fail with.
#include <string>

namespace brindlex {

// Why a command has no answer.
enum class SshFailureKind {
  // Nothing ran on the host: no connection, authentication or channel.
  never_ran,
  // The host was reached and would not run the command: the account's login shell did not run
  // it (rbash, nologin, a ForceCommand) or gave it no input. Asking again gets the same answer.
  refused,
  // It was started and how it ended is not known: cancelled, killed, or it printed more than the
  // caller's buffer holds.
  failed,
  // The connection failed while it ran.
  lost,
};
struct SshFailure {
  SshFailureKind kind = SshFailureKind::failed;
  std::string message;
  bool operator==(const SshFailure&) const = default;
};

}  // namespace brindlex
