/*
 * Hands each event to the one process-wide sink, if any. The mutex guards the sink pointer, while
 * the has_sink flag lets enabled() answer without locking.
 */
#include "base/log.hpp"

#include <atomic>
#include <mutex>

namespace brindlex::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
std::atomic<bool> has_sink{false};
}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(sink);
  has_sink = current_sink != nullptr;
}

bool enabled() { return has_sink.load(std::memory_order_relaxed); }

void emit(Event event) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps a sink alive through its write even if it is replaced meanwhile. Writes run
    // outside the lock and may overlap, so CaptureSink has its own mutex.
    sink = current_sink;
  }
  if (sink) sink->write(event);
}

struct CaptureSink::Impl {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

std::shared_ptr<CaptureSink::Impl> CaptureSink::make_impl() { return std::make_shared<Impl>(); }

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(impl_->mutex);
  impl_->events.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

void CaptureSink::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->events.clear();
}

}  // namespace brindlex::log
