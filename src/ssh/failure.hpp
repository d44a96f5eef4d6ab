#pragma once
// Why a remote command has no answer: what the SSH layer's calls fail with (SshFailure), and the
// one failure of the remote-command face (RemoteFailure, ssh/remote.hpp).
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ssh/target.hpp"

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

// Why a call of the remote-command face has no answer: its kind and its text. A command refused
// before it ran because a value in it could not be quoted (base/shell_escape.hpp) is of kind
// never_ran and carries that value; one not waited for past its time limit (remote::run_within)
// is of kind failed and says it timed out.
struct RemoteFailure {
  SshFailureKind kind = SshFailureKind::failed;
  std::string text;
  std::optional<std::string> unquotable;
  bool timed_out = false;
  bool operator==(const RemoteFailure&) const = default;
};

// The failure's text, for logs and test messages.
inline std::ostream& operator<<(std::ostream& out, const RemoteFailure& failure) { return out << failure.text; }

// What every call of the face answers.
template <class T>
using Remote = std::expected<T, RemoteFailure>;

// A failure of kind `failed` with `text`: what callers that build on the face answer for their
// own errors.
inline std::unexpected<RemoteFailure> remote_failed(std::string text) {
  return std::unexpected(RemoteFailure{SshFailureKind::failed, std::move(text), std::nullopt});
}

// Whether the machine was not reached: nothing ran there (never ran, refused), so nothing about
// it is known and nothing more may be run for the same work.
inline bool unreached(const RemoteFailure& failure) {
  return failure.kind == SshFailureKind::never_ran || failure.kind == SshFailureKind::refused;
}
template <class T>
bool unreached(const Remote<T>& result) {
  return !result && unreached(result.error());
}
// The failure of `result`, to hand up unchanged: `if (unreached(r)) co_return pass_up(r);`.
template <class T>
std::unexpected<RemoteFailure> pass_up(const Remote<T>& result) {
  return std::unexpected(result.error());
}

// Why `command` with `input` must not run at all, known before anything is asked of the host: no
// SSH host is set, or a value in them could not be quoted (a NUL byte can never reach the host).
// Kind never_ran, the second with `unquotable` set.
std::optional<RemoteFailure> refusal_before_running(const SshTarget& target, std::string_view command,
                                                    std::string_view input = {});

}  // namespace brindlex
