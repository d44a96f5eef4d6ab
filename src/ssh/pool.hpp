#pragma once
// The SSH layer's own blocking calls: one command line on the analysis machine over SSH, through a
// process-wide cache that keeps a small pool of authenticated libssh2 sessions per destination
// (every hop's user, address and port as the OpenSSH configuration resolves the target), each carrying several commands at once on channels of their own, until a
// session fails. Outside the SSH layer only its tests call them: the rest of the program runs
// commands through the face, ssh/remote.hpp.
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ssh/target.hpp"
#include "base/result.hpp"
#include "ssh/failure.hpp"
#include "ssh/output.hpp"
#include "ssh/sink.hpp"

namespace brindlex::ssh {

// Runs `command` unchanged on the target of target.host / port / user, authenticating
// with target.auth: /bin/sh parses it, whatever the account's login shell (no terminal; the
// environment is the one the login shell's start-up files leave), and what those files print,
// or what a wrapper on the host prints after the command, is not part of the output. The exit
// status is the command's own, as its shell reports it in the output (a wrapper that loses it
// changes nothing); a command whose end was not reported is a failure, never an answer.
// A password answers keyboard-interactive prompts where the server offers no password method.
// Blocks the calling thread until the command ends; the command itself has no time limit.
// Connection, authentication and channel failures are tried 3 times (waits of 300, 600 and
// 1200 ms) and then give "<last error> (after 3 attempts)"; exec and read failures, and a key or
// password the server refused (or a key with a passphrase), fail at once.
// The server's host key is checked against ~/.ssh/known_hosts and the program's own known_hosts
// beside the settings file; a host seen for the first time is recorded in the latter, a key that
// differs from a stored one refuses the connection.
// The command runs with its input at /dev/null; when the call is cancelled or the connection is
// lost before it ends, its process group on the host is killed (by the session's watcher there).
// Thread-safe; concurrent calls for one target share a session up to 7 at a time (fewer where the
// server refused a channel: its MaxSessions), then up to 4 sessions are opened, and a call waits
// for a free channel rather than fail; a command that never ends holds one channel.
std::expected<RemoteOutput, SshFailure> exec_checked(const SshTarget& target, std::string_view command,
                                                     std::string_view input = {});
// exec_checked with the failure's message as the error.
Result<RemoteOutput> exec(const SshTarget& target, std::string_view command);
// The same, with `input` written to the command's standard input before it is closed: the way
// to hand a secret to a remote command without putting it on a command line others can read.
Result<RemoteOutput> exec(const SshTarget& target, std::string_view command, std::string_view input);

// What a command wrote into a buffer of the caller's, and how it ended.
struct ExecInto {
  std::size_t size = 0;  // bytes of standard output, at the buffer's start
  std::string err;
  std::int32_t exit_status = 0;
};
// exec for binary output (no UTF-8 replacement), written straight into `out`, so that pieces
// of one buffer can be read side by side without being copied together; more output than `out`
// holds fails the call; its bytes past `size` may have been written to (the end mark). Calls side
// by side are spread over the target's sessions (an idle one, else a new one while the pool may
// grow), so that parallel reads use connections of their own.
Result<ExecInto> exec_into(const SshTarget& target, std::string_view command, std::span<char> out);

// How a streamed command ended; its standard output went to the sink.
struct Streamed {
  std::string err;
  std::int32_t exit_status = 0;
};
// exec for binary output passed on to `sink` as it comes, held back while the sink is full
// (the host then waits on the channel's window); with `spread`, spread over the target's
// sessions as exec_into is (for reads side by side). The sink's reader going away ends the
// command on the host and fails the call (kind failed).
std::expected<Streamed, SshFailure> exec_streamed(const SshTarget& target, std::string_view command,
                                                  OutputSink& sink, bool spread);

// Cancels every exec call running now: each closes its channel (which ends its command on
// the host) and fails with "Cancelled". Calls started later are not affected. Waits up to `wait`
// for them to return; true when all have.
bool cancel_running_commands(std::chrono::milliseconds wait);

// Runs `hook` (null: nothing) when a command finds every channel of its target taken and must
// wait, so that channels held only for work that may never be wanted (reads ahead) are given
// back. It is called with no lock held, from the waiting command's thread. Process-wide.
void set_short_of_channels(std::function<void()> hook);

}  // namespace brindlex::ssh
