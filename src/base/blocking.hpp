#pragma once
// Blocking work (libssh2, libcurl, file IO) runs on a shared pool so no coroutine blocks a
// runtime thread. A caller that stops waiting (a time limit) abandons the work; it still ends.
// A caller whose wait is cancelled (an asio cancellation slot: the request it serves was given
// up) has the work's JobCancel set, which blocking code that can stop early (a remote command)
// looks at; the work still ends before the wait does.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindlex {

boost::asio::thread_pool& blocking_pool();

// Whether the caller of a blocking job has given it up. Thread-safe.
class JobCancel {
 public:
  bool cancelled() const;
  void cancel();
  // Runs `fn` when the job is cancelled (at once when it already is). `fn` runs under this
  // object's lock, so once forget() has returned it never runs again: it must be short and
  // take no lock a caller of cancel() may hold.
  std::size_t on_cancel(std::function<void()> fn);
  void forget(std::size_t id);

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::size_t next_ = 0;
  std::map<std::size_t, std::function<void()>> callbacks_;
};

// The JobCancel of the blocking job running on this thread; null outside one.
const std::shared_ptr<JobCancel>& current_job_cancel();

namespace detail {
// Makes `cancel` the thread's job cancel for its lifetime.
class JobScope {
 public:
  explicit JobScope(std::shared_ptr<JobCancel> cancel);
  ~JobScope();
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

 private:
  std::shared_ptr<JobCancel> previous_;
};

// The blocking job as an asynchronous operation: its completion goes back to the caller's
// executor, and a cancellation from the caller's slot sets the job's JobCancel.
struct BlockingInitiation {
  template <class Handler, class Fn>
  void operator()(Handler handler, Fn fn) const {
    auto cancel = std::make_shared<JobCancel>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancel](boost::asio::cancellation_type) { cancel->cancel(); });
    // The caller's executor counts the job as work until it has answered.
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(blocking_pool(), [handler = std::move(handler), fn = std::move(fn), cancel,
                                        work = std::move(work)]() mutable {
      using R = std::invoke_result_t<Fn&>;
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
      {
        JobScope scope(cancel);
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            result.emplace(true);
          } else {
            result.emplace(fn());
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      boost::asio::dispatch(work, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        // On the caller's executor, where its slot is used: the job has answered.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(error, std::move(result));
      });
    });
  }
};
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Box = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
      detail::BlockingInitiation{}, boost::asio::use_awaitable, std::move(fn));
  Box result = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace brindlex
