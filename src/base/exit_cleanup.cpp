#include "base/exit_cleanup.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brindlex::exit_cleanup {
namespace {

// Fixed slots, so that a signal handler can walk them without allocating or locking.
enum State : int { kFree, kWriting, kLive };
struct Slot {
  std::atomic<int> state{kFree};
  char path[4096] = {};
};
constexpr std::size_t kSlots = 64;
std::array<Slot, kSlots> slots;

extern "C" void on_signal(int sig) {
  remove_all();
  // SA_RESETHAND put back the default action: the signal, pending until we return, ends the process.
  ::raise(sig);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] { remove_all(); });
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

}  // namespace

int remember(const std::filesystem::path& file) {
  const std::string& text = file.native();
  if (text.empty() || text.size() >= sizeof(Slot::path)) return -1;
  install_handlers();
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
    std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
    slots[i].state.store(kLive, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void forget(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kSlots) return;
  int expected = kLive;
  slots[static_cast<std::size_t>(slot)].state.compare_exchange_strong(expected, kFree, std::memory_order_release);
}

void remove_all() noexcept {
  for (auto& slot : slots) {
    // Taking the slot keeps anyone from writing another path into it while it is read.
    int expected = kLive;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
      ::unlink(slot.path);
      slot.state.store(kFree, std::memory_order_release);
    }
  }
}

}  // namespace brindlex::exit_cleanup
