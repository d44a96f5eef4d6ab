#include "ssh/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/utf8.hpp"
#include "base/kept_hook.hpp"
#include "ssh/channel.hpp"
#include "ssh/destination.hpp"
#include "ssh/protocol.hpp"

namespace brindlex::ssh {

namespace {


constexpr int kAttempts = 3;
// Connections per target: a command that never ends holds one channel, not the target.
constexpr std::size_t kSessionsPerTarget = 4;

// A target's sessions, and how many are being opened for it (outside the cache lock).
struct Pool {
  std::vector<std::shared_ptr<Session>> sessions;
  std::size_t opening = 0;
};

struct SessionCache {
  std::mutex lock;
  std::condition_variable freed;  // a channel slot was given back, or a session was opened
  bool poisoned = false;
  std::map<std::string, Pool> map;
};

// Created on first use and never torn down (sessions may still be in use at exit).
SessionCache& sessions() {
  static SessionCache* cache = new SessionCache();
  return *cache;
}

struct Running {
  std::mutex lock;
  std::condition_variable ended;
  int count = 0;
};
Running& running() {
  static Running* r = new Running();
  return *r;
}

KeptHook<void()>& short_of_channels() {
  static auto* hook = new KeptHook<void()>();
  return *hook;
}

// Drops `session` from the cache entry of `key` (newer sessions stay).
void forget(const std::string& key, const std::shared_ptr<Session>& session) {
  auto& cache = sessions();
  std::lock_guard lock(cache.lock);
  auto it = cache.map.find(key);
  if (it == cache.map.end()) return;
  std::erase(it->second.sessions, session);
  if (it->second.sessions.empty() && it->second.opening == 0) cache.map.erase(it);
}

// Gives a channel slot back.
void release(const std::shared_ptr<Session>& session) {
  auto& cache = sessions();
  {
    std::lock_guard lock(cache.lock);
    --session->channels;
  }
  cache.freed.notify_all();
}


SshFailure failure(SshFailureKind kind, std::string message) { return SshFailure{kind, std::move(message)}; }

// One command on a pooled session of its target. `spread`: an idle session first, then a new one
// while the pool may grow, so that commands run side by side on connections of their own.
// Sessions are opened outside the cache lock, so opening one holds up no command on another.
// Only what never ran is tried again; a refusal that cannot change is not.
std::expected<Ended, SshFailure> exec_pooled(const SshTarget& target, std::string_view command,
                                             std::string_view input, bool spread, MarkedStream& out,
                                             OutputSink* sink = nullptr) {
  // A NUL ends the command line short on the host: what would run is not what was asked.
  if (command.find('\0') != std::string_view::npos)
    return std::unexpected(failure(SshFailureKind::never_ran, "a command line cannot hold a NUL byte"));
  const std::uint64_t epoch = cancel_epoch();
  auto& r = running();
  {
    std::lock_guard lock(r.lock);
    ++r.count;
  }
  struct Done {
    Running& r;
    ~Done() {
      {
        std::lock_guard lock(r.lock);
        --r.count;
      }
      r.ended.notify_all();
    }
  } done{r};
  // A call its caller gave up stops waiting for a channel: it never starts.
  const std::shared_ptr<JobCancel>& job = current_job_cancel();
  auto given_up = [&] { return cancel_epoch() > epoch || (job && job->cancelled()); };
  struct Unwatch {
    const std::shared_ptr<JobCancel>& job;
    std::size_t id = 0;
    ~Unwatch() {
      if (job) job->forget(id);
    }
  } unwatch{job};
  if (job) unwatch.id = job->on_cancel([] { sessions().freed.notify_all(); });

  // Sessions are pooled by where they really lead: two names for one machine share them. The
  // resolution is kept a while, so a warm call costs no more than its round trip.
  auto chain = cached_chain(target);
  if (!chain) return std::unexpected(failure(SshFailureKind::never_ran, chain.error()));
  const std::string key = chain_key(**chain);
  std::string last_error;
  auto& cache = sessions();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto wait = std::chrono::milliseconds(300 << attempt);
    std::shared_ptr<Session> session;
    bool open_new = false;
    {
      std::unique_lock lock(cache.lock);
      if (cache.poisoned) return std::unexpected(failure(SshFailureKind::never_ran, "SSH session store poisoned"));
      try {
        for (;;) {
          if (given_up()) return std::unexpected(failure(SshFailureKind::failed, "Cancelled"));
          auto& pool = cache.map[key];
          auto& all = pool.sessions;
          // The least busy session with a free channel slot; a new one while the pool may grow
          // (for light use only when no session is there or on its way); otherwise wait.
          // A session's slots are as many as the server let it open (see open_command_channel).
          std::shared_ptr<Session>* best = nullptr;
          for (auto& one : all)
            if (!one->stalled && one->channels < std::min(one->capacity.load(), kChannelsPerSession) &&
                (best == nullptr || one->channels < (*best)->channels))
              best = &one;
          const bool has_slot = best != nullptr;
          const bool idle = has_slot && (*best)->channels == 0;
          const bool may_grow = all.size() + pool.opening < kSessionsPerTarget;
          if (has_slot && (!spread || idle || !may_grow)) {
            session = *best;
          } else if (may_grow && (spread || (!has_slot && pool.opening == 0))) {
            ++pool.opening;
            open_new = true;
            break;
          } else {
            if (auto hook = short_of_channels().get()) {
              lock.unlock();
              (*hook)();
              lock.lock();
            }
            cache.freed.wait_for(lock, std::chrono::milliseconds(250));
            continue;
          }
          ++session->channels;
          break;
        }
      } catch (...) {
        // A holder that ended abnormally leaves the store in an unknown state.
        cache.poisoned = true;
        return std::unexpected(failure(SshFailureKind::never_ran, "SSH session store poisoned"));
      }
    }
    if (open_new) {
      // The opening slot is given back whatever happens.
      Result<std::shared_ptr<Session>> opened = fail("SSH session error");
      bool refused = false;
      try {
        opened = open_session(target, **chain, refused);
      } catch (const std::exception& e) {
        opened = fail(std::string("SSH session error: ") + e.what());
      }
      {
        std::lock_guard lock(cache.lock);
        auto& pool = cache.map[key];
        --pool.opening;
        if (opened) {
          session = *opened;
          ++session->channels;
          pool.sessions.push_back(session);
        } else {
          last_error = opened.error();
          if (pool.sessions.empty() && pool.opening == 0) cache.map.erase(key);
        }
      }
      cache.freed.notify_all();
      // The server's answer would be the same again.
      if (refused) return std::unexpected(failure(SshFailureKind::never_ran, last_error));
    }
    if (!session) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    auto ran = run_on(*session, command, input, epoch, out, sink);
    release(session);
    if (ran) return *ran;
    if (ran.error().full) {
      // Not a failure: the command waits for a channel, on this connection or another.
      --attempt;
      continue;
    }
    // A session whose command failed on the host is fine; one that lost its way is dropped.
    if (ran.error().retry || ran.error().failure.kind == SshFailureKind::lost) forget(key, session);
    if (!ran.error().retry) return std::unexpected(std::move(ran.error().failure));
    last_error = ran.error().failure.message;
    session.reset();
    std::this_thread::sleep_for(wait);
  }
  return std::unexpected(failure(SshFailureKind::never_ran, fmt::format("{} (after {} attempts)", last_error, kAttempts)));
}

}  // namespace

void set_short_of_channels(std::function<void()> hook) { short_of_channels().set(std::move(hook)); }

bool cancel_running_commands(std::chrono::milliseconds wait) {
  auto& r = running();
  std::unique_lock lock(r.lock);
  cancel_all();
  return r.ended.wait_for(lock, wait, [&] { return r.count == 0; });
}

std::expected<RemoteOutput, SshFailure> exec_checked(const SshTarget& target, std::string_view command,
                                                     std::string_view input) {
  MarkedStream out;
  auto ran = exec_pooled(target, command, input, false, out);
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::string text = decode_text(out.text(), "utf-8");
  std::string err = decode_text(ran->err, "utf-8");
  RemoteOutput result;
  result.exit_status = ran->exit_status;
  if (err.empty()) result.output = std::move(text);
  else if (text.empty()) result.output = std::move(err);
  else result.output = text + "\n" + err;
  return result;
}

Result<RemoteOutput> exec(const SshTarget& target, std::string_view command) { return exec(target, command, {}); }

Result<RemoteOutput> exec(const SshTarget& target, std::string_view command, std::string_view input) {
  auto ran = exec_checked(target, command, input);
  if (!ran) return fail(std::move(ran.error().message));
  return std::move(*ran);
}

Result<ExecInto> exec_into(const SshTarget& target, std::string_view command, std::span<char> out) {
  MarkedStream into;
  into.into(out);
  auto ran = exec_pooled(target, command, {}, true, into);
  if (!ran) return fail(std::move(ran.error().message));
  return ExecInto{into.size(), std::move(ran->err), ran->exit_status};
}

std::expected<Streamed, SshFailure> exec_streamed(const SshTarget& target, std::string_view command,
                                                  OutputSink& sink, bool spread) {
  MarkedStream out;
  auto ran = exec_pooled(target, command, {}, spread, out, &sink);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return Streamed{std::move(ran->err), ran->exit_status};
}

}  // namespace brindlex::ssh
