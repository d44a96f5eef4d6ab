#pragma once
// The shell services as the commands see them, without a window: a runtime of its own, recorded
// events and hide requests.
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/commands.hpp"
#include "desktop/device_login.hpp"

namespace brindlex::desktop::test {

class FakeShell final : public ShellServices {
 public:
  Result<void> hide_window() override {
    ++hides;
    if (hide_error) return std::unexpected(*hide_error);
    return {};
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  boost::asio::any_io_executor runtime() override { return pool_.get_executor(); }
  Result<std::optional<std::string>> pick_file(std::string_view title, std::string_view start_dir) override {
    picks.emplace_back(std::string(title), std::string(start_dir));
    return picked;
  }

  // Waits (bounded) until `n` events have arrived; returns them all.
  std::vector<std::pair<std::string, nlohmann::json>> wait_events(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  int hides = 0;
  std::optional<std::string> hide_error;
  // What pick_file answers, and the (title, folder) of each call.
  Result<std::optional<std::string>> picked = std::optional<std::string>();
  std::vector<std::pair<std::string, std::string>> picks;

 private:
  boost::asio::thread_pool pool_{2};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// One dispatcher call, waited for (task commands answer from the runtime).
struct Call {
  bool handled = false;
  Answer answer;
};

inline Call call(CommandContext& ctx, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Call c;
  c.handled = dispatch(ctx, name, Args{std::move(args)}, [promise](Answer a) { promise->set_value(std::move(a)); });
  if (c.handled) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      c.answer = Answer::error("no answer within 60 s");
    } else {
      c.answer = future.get();
    }
  }
  return c;
}

// A desktop context with a fake shell, state and sign-in.
struct Desk {
  FakeShell shell;
  AppState state;
  DeviceLogin login;
  CommandContext ctx{state, shell, login};

  explicit Desk(std::shared_ptr<LoginClock> clock = real_login_clock()) : login(std::move(clock)) {}
  Call operator()(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return call(ctx, name, std::move(args));
  }
};

}  // namespace brindlex::desktop::test
