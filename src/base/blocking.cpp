/*
 * Holds the shared thread pool, the one-time cancel signal of a job and the per-thread pointer
 * through which running code finds that signal.
 */
#include "base/blocking.hpp"

namespace brindlex {

boost::asio::thread_pool& blocking_pool() {
  // Generous: abandoned remote commands keep their thread until they end on the host.
  static boost::asio::thread_pool pool(128);
  return pool;
}

bool JobCancel::cancelled() const { return cancelled_.load(); }

void JobCancel::cancel() {
  std::lock_guard lock(mutex_);
  // Only the first call runs the callbacks.
  if (cancelled_.exchange(true)) return;
  for (auto& [id, fn] : callbacks_) fn();
}

std::size_t JobCancel::on_cancel(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Storing it afterwards is harmless, since later cancel() calls return early.
  if (cancelled_) fn();
  const std::size_t id = next_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void JobCancel::forget(std::size_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

namespace {
thread_local std::shared_ptr<JobCancel> t_job_cancel;
}

const std::shared_ptr<JobCancel>& current_job_cancel() { return t_job_cancel; }

namespace detail {
JobScope::JobScope(std::shared_ptr<JobCancel> cancel) : previous_(std::exchange(t_job_cancel, std::move(cancel))) {}
// Putting the previous value back lets scopes nest.
JobScope::~JobScope() { t_job_cancel = std::move(previous_); }
}  // namespace detail

}  // namespace brindlex
