#include "ssh/remote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "base/utf8.hpp"
#include "ssh/pool.hpp"
#include "ssh/remote_reader.hpp"

namespace brindlex::remote {
namespace asio = boost::asio;

namespace {

RemoteFailure from_ssh(SshFailure failure) { return RemoteFailure{failure.kind, std::move(failure.message), {}}; }

// The blocking command, with an exception thrown inside as a failure in place of leaving the
// pool thread.
Remote<RemoteOutput> exec_guarded(const SshTarget& target, std::string_view command, std::string_view input) {
  try {
    auto out = ssh::exec_checked(target, command, input);
    if (!out) return std::unexpected(from_ssh(std::move(out.error())));
    return std::move(*out);
  } catch (const std::exception& e) {
    return remote_failed(fmt::format("Task error: {}", e.what()));
  } catch (...) {
    return remote_failed("Task error: unknown failure");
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

// The command on the blocking pool, its output cleaned. `input` must outlive the call: the job
// ends before the wait does.
asio::awaitable<Remote<RemoteOutput>> run_on_pool(SshTarget target, std::string command, std::string_view input) {
  Remote<RemoteOutput> out = std::unexpected(RemoteFailure{});
  try {
    out = co_await run_blocking([target = std::move(target), command = std::move(command), input] {
      return exec_guarded(target, command, input);
    });
  } catch (const std::exception& e) {
    out = remote_failed(fmt::format("Task error: {}", e.what()));
  }
  if (out) clean_in_place(out->output);
  co_return out;
}

// One command under a time limit. Whichever ends first, the command or the timer, completes the
// caller; the other finds nothing left to complete. The timer is only touched on the caller's
// executor, and once the caller has gone the pool thread touches no I/O object of the caller's
// runtime, so an abandoned command may outlive that runtime.
using TimedResult = std::optional<Remote<RemoteOutput>>;  // empty: the limit expired first

struct TimedWait {
  std::mutex mutex;
  std::move_only_function<void(TimedResult)> complete;  // empty once used
  std::optional<asio::any_io_executor> executor;        // the caller's, while it waits
  std::optional<asio::steady_timer> timer;
};

asio::awaitable<TimedResult> exec_with_limit(SshTarget target, std::string command, std::chrono::seconds limit) {
  auto initiate = [](auto handler, SshTarget target, std::string command, std::chrono::seconds limit) {
    auto state = std::make_shared<TimedWait>();
    auto executor = asio::get_associated_executor(handler);
    state->complete = [handler = std::move(handler)](TimedResult result) mutable {
      auto to = asio::get_associated_executor(handler);
      asio::dispatch(to, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    state->executor = executor;
    state->timer.emplace(executor, limit);
    state->timer->async_wait([state](boost::system::error_code) {
      std::move_only_function<void(TimedResult)> complete;
      {
        std::lock_guard lock(state->mutex);
        complete = std::exchange(state->complete, nullptr);
        state->executor.reset();
        state->timer.reset();
      }
      if (complete) complete(std::nullopt);
    });
    auto task = [state, target = std::move(target), command = std::move(command)] {
      auto result = exec_guarded(target, command, {});
      std::move_only_function<void(TimedResult)> complete;
      {
        std::lock_guard lock(state->mutex);
        complete = std::exchange(state->complete, nullptr);
        if (complete) {
          asio::post(*state->executor, [state] {
            std::lock_guard lock(state->mutex);
            if (state->timer) state->timer->cancel();
          });
          state->executor.reset();
        }
      }
      if (complete) complete(std::move(result));
    };
    asio::post(blocking_pool(), std::move(task));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(TimedResult)>(
      std::move(initiate), asio::use_awaitable, std::move(target), std::move(command), limit);
}

}  // namespace

asio::awaitable<Remote<RemoteOutput>> run(SshTarget target, std::string command, std::string input) {
  if (auto refused = refusal_before_running(target, command, input)) co_return std::unexpected(std::move(*refused));
  co_return co_await run_on_pool(std::move(target), std::move(command), input);
}

asio::awaitable<Remote<RemoteOutput>> run_with_bytes(SshTarget target, std::string command, std::string_view bytes) {
  if (auto refused = refusal_before_running(target, command)) co_return std::unexpected(std::move(*refused));
  co_return co_await run_on_pool(std::move(target), std::move(command), bytes);
}

asio::awaitable<Remote<StreamEnd>> run_streamed(SshTarget target, std::string command, OutputSink& sink) {
  if (auto refused = refusal_before_running(target, command)) co_return std::unexpected(std::move(*refused));
  auto streamed = [&target, &command, &sink]() -> Remote<StreamEnd> {
    try {
      auto ran = ssh::exec_streamed(target, command, sink, /*spread=*/false);
      if (!ran) return std::unexpected(from_ssh(std::move(ran.error())));
      return StreamEnd{ran->exit_status, decode_text(ran->err, "utf-8")};
    } catch (const std::exception& e) {
      return remote_failed(fmt::format("Task error: {}", e.what()));
    } catch (...) {
      return remote_failed("Task error: unknown failure");
    }
  };
  try {
    co_return co_await run_blocking(std::move(streamed));
  } catch (const std::exception& e) {
    co_return remote_failed(fmt::format("Task error: {}", e.what()));
  }
}

asio::awaitable<Remote<RemoteOutput>> run_within(SshTarget target, std::string command, std::uint64_t seconds) {
  if (auto refused = refusal_before_running(target, command)) co_return std::unexpected(std::move(*refused));
  // Bounded so that an absurd limit cannot overflow the clock.
  constexpr std::uint64_t kMaxWait = 100ULL * 365 * 24 * 3600;
  const auto limit = std::chrono::seconds(std::min(seconds, kMaxWait));
  TimedResult result = co_await exec_with_limit(std::move(target), std::move(command), limit);
  if (!result)
    co_return std::unexpected(RemoteFailure{SshFailureKind::failed,
                                            fmt::format("SSH command timed out after {}s", seconds), std::nullopt,
                                            /*timed_out=*/true});
  if (*result) (*result)->output = clean_content((*result)->output);
  co_return std::move(*result);
}

asio::awaitable<Remote<RemoteOutput>> run_in_shell(SshTarget target, std::string command, bool login_shell) {
  co_return co_await run(std::move(target), shell_command_line(command, login_shell));
}

asio::awaitable<Remote<std::string>> read_range(SshTarget target, std::string path, std::uint64_t start,
                                                std::uint64_t count) {
  co_return co_await read_remote_whole(stream(target, std::move(path), start, count));
}

std::shared_ptr<RemoteFileReader> stream(const SshTarget& target, std::string path, std::uint64_t start,
                                         std::uint64_t count, bool tell_size) {
  return RemoteFileReader::open(target, std::move(path), start, count, tell_size);
}

void set_short_of_channels(std::function<void()> hook) { ssh::set_short_of_channels(std::move(hook)); }

}  // namespace brindlex::remote
