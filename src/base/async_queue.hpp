#pragma once
// A thread-safe queue that coroutines on any executor can wait on. A capacity of 0 means
// unbounded; with a capacity, push() waits for room. close() wakes every waiter: pop() then
// drains what is left and yields none, a waiting or later push() yields false.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brindlex {

// First in, first out over one vector: unlike std::deque it allocates nothing while empty, and a
// queue made and dropped per request (an answer's event stream) should cost nothing extra.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_].value; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    // The taken front is dropped once it is as long as what is left: each item moves at most
    // once more on average.
    if (head_ > 0 && head_ >= items_.size() - head_) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(Slot{T(std::forward<Args>(args)...)});
  }
  void push_back(T item) { emplace_back(std::move(item)); }

  // The front is expected to have been moved from: what is left of it goes with the next clear.
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }

  // Takes everything out, leaving this empty.
  std::vector<T> take_all() {
    std::vector<T> out;
    if (empty()) return out;
    out.reserve(size());
    for (size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i].value));
    items_.clear();
    head_ = 0;
    return out;
  }

 private:
  struct Slot {  // so that a queue of bool is not a vector<bool>
    T value;
  };
  std::vector<Slot> items_;
  size_t head_ = 0;
};

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(size_t capacity = 0) : capacity_(capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Adds without waiting, beyond the capacity if need be; false once closed.
  bool push_now(T item) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    deliver(std::move(item), lock, false);
    return true;
  }

  // Adds without waiting when there is room (the item is then moved from): true, or false once
  // closed; none when push() would wait. With `resume_here`, a waiter on the calling thread's own
  // executor takes the item at once, before this returns, rather than once the caller yields; the
  // caller must hold no lock the waiter may take.
  std::optional<bool> try_push(T& item, bool resume_here = false) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (!has_room()) return std::nullopt;
    deliver(std::move(item), lock, resume_here);
    return true;
  }

  // Adds, waiting while the queue is full; false once closed.
  boost::asio::awaitable<bool> push(T item) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler, T item) {
          auto done = bind_with<decltype(handler), bool>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (closed_) {
            lock.unlock();
            done(false);
            return;
          }
          if (has_room()) {
            deliver(std::move(item), lock, false);
            done(true);
            return;
          }
          pushers_.emplace_back(std::move(item), std::move(done));
        },
        boost::asio::use_awaitable, std::move(item));
  }

  // The next item, waiting for one; none once closed and drained.
  boost::asio::awaitable<std::optional<T>> pop() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
        [this](auto handler) {
          auto done = bind_with<decltype(handler), std::optional<T>>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (auto taken = take_now(lock)) {
            done(std::move(*taken));
            return;
          }
          poppers_.push_back(std::move(done));
        },
        boost::asio::use_awaitable);
  }

  // An item or, once closed and drained, an empty optional, without waiting; none when pop()
  // would wait.
  std::optional<std::optional<T>> try_pop() {
    std::unique_lock lock(mutex_);
    return take_now(lock);
  }

  void close() {
    std::vector<Popper> poppers;
    std::vector<Pusher> pushers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      poppers = poppers_.take_all();
      pushers = pushers_.take_all();
    }
    for (auto& p : poppers) p(std::nullopt, false);
    for (auto& p : pushers) p.second(false);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // A waiter and what resumes it: the item (or none once closed), and whether it may run at once
  // (only a popper is ever handed an item that way).
  using Popper = std::move_only_function<void(std::optional<T>, bool)>;
  using Pusher = std::pair<T, std::move_only_function<void(bool)>>;

  // Wraps a completion handler so that calling it resumes the waiter on its own executor; the
  // waiter's executor is kept busy meanwhile, so a runtime does not end under a waiting task.
  // Deferred, not posted: called from one of the runtime's threads, the waiter runs next on the
  // same thread once the caller yields, rather than waking another thread to run it. Asked to
  // resume here, it runs at once when the caller is on the waiter's executor.
  template <class Handler, class Arg>
  static auto bind_with(Handler handler) {
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), ex](Arg arg, bool here = false) mutable {
      auto resume = [handler = std::move(handler), arg = std::move(arg)]() mutable {
        std::move(handler)(std::move(arg));
      };
      if (here) boost::asio::dispatch(ex, std::move(resume));
      else boost::asio::defer(ex, std::move(resume));
    };
  }

  // Under the lock: whether an item goes in without waiting.
  bool has_room() const {
    return capacity_ == 0 || items_.size() < capacity_ || (items_.empty() && !poppers_.empty());
  }

  // Under the lock: hands the item to a waiting popper or stores it.
  void deliver(T item, std::unique_lock<std::mutex>& lock, bool resume_here) {
    if (!poppers_.empty()) {
      auto popper = std::move(poppers_.front());
      poppers_.pop_front();
      lock.unlock();
      popper(std::move(item), resume_here);
      return;
    }
    items_.push_back(std::move(item));
  }

  // Under the lock: the next item, or an empty optional once closed and drained, the lock given up
  // (and a waiting pusher let in); none, the lock still held, when there is nothing to take yet.
  std::optional<std::optional<T>> take_now(std::unique_lock<std::mutex>& lock) {
    if (!items_.empty()) {
      T item = std::move(items_.front());
      items_.pop_front();
      auto waker = admit_pusher();
      lock.unlock();
      if (waker) waker();
      return std::optional<T>(std::move(item));
    }
    if (closed_) {
      lock.unlock();
      return std::optional<T>();
    }
    return std::nullopt;
  }

  // Under the lock, after a pop made room: moves one waiting pusher's item in.
  std::move_only_function<void()> admit_pusher() {
    if (pushers_.empty()) return {};
    auto [item, done] = std::move(pushers_.front());
    pushers_.pop_front();
    items_.push_back(std::move(item));
    return [done = std::move(done)]() mutable { done(true); };
  }

  size_t capacity_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  Fifo<T> items_;
  Fifo<Popper> poppers_;
  Fifo<Pusher> pushers_;
};

}  // namespace brindlex
