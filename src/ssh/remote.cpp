#include "ssh/remote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <type_traits>
#include <vector>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "ssh/remote_reader.hpp"
#include "ssh/shell_choice.hpp"

namespace brindlex {
namespace asio = boost::asio;

namespace {

template <class Exec>
std::expected<RemoteOutput, SshFailure> guarded(Exec exec) {
  try {
    return exec();
  } catch (const std::exception& e) {
    return std::unexpected(SshFailure{SshFailureKind::failed, fmt::format("Task error: {}", e.what())});
  } catch (...) {
    return std::unexpected(SshFailure{SshFailureKind::failed, "Task error: unknown failure"});
  }
}

Result<RemoteOutput> as_result(std::expected<RemoteOutput, SshFailure> out) {
  if (!out) return fail(std::move(out.error().message));
  return std::move(*out);
}

// `job` runs on the blocking pool and owns its copies: the caller may go away while the command
// still runs.
template <class Job>
asio::awaitable<std::invoke_result_t<Job>> on_pool(Job job) {
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("Task error: {}", e.what()));
  }
}

// clean_content in place: output that only loses its surrounding white space (nearly all of it,
// and all of a file read) is not copied again.
void clean_in_place(std::string& text) {
  const std::string_view kept = trim_unicode_space(text);
  if (!kept.empty() && kept.front() == '{') {
    text = clean_content(text);
    return;
  }
  const std::size_t start = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
}

template <class Job>
asio::awaitable<std::expected<RemoteOutput, SshFailure>> checked_from_pool(Job job) {
  std::expected<RemoteOutput, SshFailure> out = std::unexpected(SshFailure{});
  try {
    out = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    out = std::unexpected(SshFailure{SshFailureKind::failed, fmt::format("Task error: {}", e.what())});
  }
  if (out) clean_in_place(out->output);
  co_return out;
}

}  // namespace

Result<RemoteOutput> ssh_exec_guarded(const SshTarget& target, std::string_view command) {
  return as_result(ssh_exec_guarded_checked(target, command));
}

Result<RemoteOutput> ssh_exec_guarded(const SshTarget& target, std::string_view command, std::string_view input) {
  return as_result(ssh_exec_guarded_checked(target, command, input));
}

std::expected<RemoteOutput, SshFailure> ssh_exec_guarded_checked(const SshTarget& target, std::string_view command,
                                                                 std::string_view input) {
  return guarded([&] { return ssh_exec_checked(target, command, input); });
}

asio::awaitable<std::expected<RemoteOutput, SshFailure>> ssh_run_checked(SshTarget target, std::string command,
                                                                         std::string input) {
  co_return co_await checked_from_pool([target = target, command = std::move(command), input = std::move(input)] {
    return ssh_exec_guarded_checked(target, command, input);
  });
}

asio::awaitable<Result<RemoteOutput>> ssh_run_command(SshTarget target, std::string command) {
  co_return as_result(co_await ssh_run_checked(target, std::move(command)));
}

asio::awaitable<Result<RemoteOutput>> ssh_run_command(SshTarget target, std::string command,
                                                      std::string input) {
  co_return as_result(co_await ssh_run_checked(target, std::move(command), std::move(input)));
}

std::string bash_command_line(std::string_view command, bool login_shell) {
  return shell_command_line(command, login_shell);
}

asio::awaitable<Result<RemoteOutput>> ssh_run_inner(SshTarget target, std::string command, bool login_shell) {
  co_return co_await ssh_run_command(target, bash_command_line(command, login_shell));
}

asio::awaitable<Result<std::string>> read_remote_range(SshTarget target, std::string path, std::uint64_t start,
                                                       std::uint64_t count) {
  co_return co_await read_remote_whole(RemoteFileReader::open(target, std::move(path), start, count));
}

}  // namespace brindlex
