#pragma once
// The one face of remote commands: what tools, viewer, input editor and plugins call, and nothing
// else of the SSH layer. Each call runs on the blocking pool, so the calling task waits without
// holding a runtime thread, owns its copies (the target by value: the calls are lazy), and
// answers Remote<T>: the value, or a RemoteFailure that says its kind (never ran, refused,
// failed, lost) and its text. Outputs are passed through clean_content. Callers build and quote
// their own command texts (quote_word, quote_command); a command holding a value that could not
// be quoted is refused before anything runs.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/shell_escape.hpp"  // quote_word, quote_command
#include "ssh/failure.hpp"        // RemoteFailure, Remote, unreached
#include "ssh/output.hpp"         // RemoteOutput
#include "ssh/remote_reader.hpp"  // RemoteFileReader
#include "ssh/shell_choice.hpp"   // shell_command_line
#include "ssh/sink.hpp"           // OutputSink
#include "ssh/target.hpp"

namespace brindlex::remote {

// Runs one command line unchanged under the host's /bin/sh, without a time limit, with `input`
// on its standard input. Failures:
// - never_ran: no SSH host is set ("no SSH host is set (set up the SSH server or the cloud
//   machine in the Brindlex app)"), no connection, authentication or channel (the SSH layer's
//   error, "... (after 3 attempts)"), or the command or its input holds a value that could not be
//   quoted ("a value holding a line feed, carriage return or NUL cannot be quoted", with
//   `unquotable` set);
// - refused: the account's login shell would not run it;
// - failed, lost: as the SSH layer says, or "Task error: {}".
boost::asio::awaitable<Remote<RemoteOutput>> run(SshTarget target, std::string command, std::string input = {});

// run() with `bytes` on the command's standard input as they are: a file's content, borrowed (it
// must outlive the call, as a buffer its caller awaits the call with does) and never taken for
// quoted values. Where the session gives the command no input channel of its own, bytes holding
// a NUL go as Base64, decoded on the host by `base64 -d`.
boost::asio::awaitable<Remote<RemoteOutput>> run_with_bytes(SshTarget target, std::string command,
                                                            std::string_view bytes);

// How a streamed command ended: its exit status and standard error (invalid UTF-8 replaced).
struct StreamEnd {
  std::int32_t exit_status = 0;
  std::string err;
};
// Runs one command line as run() does, its standard output handed to `sink` as it comes, byte
// for byte (neither replaced nor trimmed), on the pool thread that runs it. The sink must
// outlive the call; one that stops taking ends the command on the host (a failure of kind
// failed, which its owner knows it caused). A call given up (its wait cancelled) ends the
// command too.
boost::asio::awaitable<Remote<StreamEnd>> run_streamed(SshTarget target, std::string command, OutputSink& sink);

// run() waiting at most `seconds`; then a failure of kind failed with timed_out set, "SSH command
// timed out after {}s". The command is not stopped: it runs on to its end on the host (holding a
// pool thread) and its result is dropped.
boost::asio::awaitable<Remote<RemoteOutput>> run_within(SshTarget target, std::string command, std::uint64_t seconds);

// The command line that runs `command` under the shell Brindlex picks (ssh/shell_choice.hpp):
// the one place that picks it.
using ::brindlex::shell_command_line;

// run(shell_command_line(command, login_shell)).
boost::asio::awaitable<Remote<RemoteOutput>> run_in_shell(SshTarget target, std::string command, bool login_shell);

// Up to `count` bytes of the file at `path` on the analysis machine from offset `start`, byte for
// byte (fewer where the file ends), read with dd in pieces side by side. Failures: "SSH error:
// {}" with the command's failure (its kind kept) or the host's message (a missing or unreadable
// file: failed).
boost::asio::awaitable<Remote<std::string>> read_range(SshTarget target, std::string path, std::uint64_t start,
                                                       std::uint64_t count);

// The same stretch passed on as it comes (RemoteFileReader::open): the way to stream a file.
std::shared_ptr<RemoteFileReader> stream(const SshTarget& target, std::string path, std::uint64_t start,
                                         std::uint64_t count, bool tell_size = false);

// Runs `hook` (null: nothing) when a command finds every channel of its target taken and must
// wait, so that channels held only for work that may never be wanted (reads ahead) are given
// back. Called with no lock held, from the waiting command's thread. Process-wide.
void set_short_of_channels(std::function<void()> hook);

}  // namespace brindlex::remote
