#pragma once
// A process-wide hook that callers on other threads may be running while it is replaced: every
// hook set is kept for the process's life, so a call in flight never sees its function go.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brindlex {

template <class Signature>
class KeptHook {
 public:
  // Null clears it.
  void set(std::function<Signature> hook) {
    std::lock_guard g(lock_);
    if (!hook) {
      current_ = nullptr;
      return;
    }
    kept_.push_back(std::make_unique<std::function<Signature>>(std::move(hook)));
    current_ = kept_.back().get();
  }
  // The hook set last; null when none is.
  const std::function<Signature>* get() const { return current_.load(); }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<std::function<Signature>>> kept_;
  std::atomic<const std::function<Signature>*> current_{nullptr};
};

}  // namespace brindlex
