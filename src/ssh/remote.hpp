#pragma once
// The awaitable remote commands every layer shares: each runs ssh_exec (or ssh_exec_into) on the
// blocking pool, so the calling task waits without holding a runtime thread, and answers the
// output passed through clean_content. Callers build and quote their own command texts.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/target.hpp"
#include "base/result.hpp"
#include "ssh/pool.hpp"  // RemoteOutput, quote_word, quote_command

namespace brindlex {

// ssh_exec guarded for a pool thread: an exception thrown inside gives "Task error: {}" (or
// "Task error: unknown failure") in place of leaving the thread. The output is not cleaned.
Result<RemoteOutput> ssh_exec_guarded(const SshTarget& target, std::string_view command);
Result<RemoteOutput> ssh_exec_guarded(const SshTarget& target, std::string_view command, std::string_view input);

// The same, with the failure's kind: whether anything ran on the host.
std::expected<RemoteOutput, SshFailure> ssh_exec_guarded_checked(const SshTarget& target, std::string_view command,
                                                                 std::string_view input = {});

// Runs one command line unchanged, without a time limit (the overload with `input` writes it to
// the command's standard input). Errors: ssh_exec's unchanged, "Task error: {}".
boost::asio::awaitable<Result<RemoteOutput>> ssh_run_command(SshTarget target, std::string command);
boost::asio::awaitable<Result<RemoteOutput>> ssh_run_command(SshTarget target, std::string command,
                                                             std::string input);

// ssh_run_command with the failure's kind.
boost::asio::awaitable<std::expected<RemoteOutput, SshFailure>> ssh_run_checked(SshTarget target,
                                                                                std::string command,
                                                                                std::string input = {});

// The command line that runs the POSIX sh text `command`, with `login_shell` under the host's
// login shell (shell_command_line).
std::string bash_command_line(std::string_view command, bool login_shell);

// Runs bash_command_line(command, login_shell). Errors as ssh_run_command's.
boost::asio::awaitable<Result<RemoteOutput>> ssh_run_inner(SshTarget target, std::string command,
                                                           bool login_shell);

// Up to `count` bytes of the file at `path` on the analysis machine from offset `start`, byte for
// byte (fewer where the file ends), read with dd in pieces side by side.
// Errors: "SSH error: {}" with ssh_exec's error or the host's message (a missing or unreadable
// file), "Task error: {}".
boost::asio::awaitable<Result<std::string>> read_remote_range(SshTarget target, std::string path,
                                                              std::uint64_t start, std::uint64_t count);

}  // namespace brindlex
