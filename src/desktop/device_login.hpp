#pragma once
// GitHub sign-in through the registry's device endpoints: the user enters a short code on
// GitHub's page while a poller asks the registry for the token, saves it and tells the page.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/commands.hpp"

namespace brindlex::desktop {

// Time for the pollers; tests pass one that only pretends to wait.
class LoginClock {
 public:
  virtual ~LoginClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;
};
std::shared_ptr<LoginClock> real_login_clock();

// Every request of the sign-in gives up after this long.
inline constexpr std::chrono::seconds kLoginRequestTimeout{30};

// The first 200 bytes of a body, cut before a character that would be split.
std::string body_excerpt(std::string_view body);

class DeviceLogin {
 public:
  explicit DeviceLogin(std::shared_ptr<LoginClock> clock = real_login_clock());

  // start_github_login: asks the device endpoint for a code, starts a poller (ending the ones
  // already running) on the shell's runtime, answers {user_code, verification_uri}.
  boost::asio::awaitable<Answer> start(ShellServices& shell);
  // Ends every running poller without an event and before it saves anything.
  void cancel_all();

 private:
  std::shared_ptr<LoginClock> clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
};

// get_github_username: the login of the saved token, or null (never an error).
boost::asio::awaitable<Answer> get_github_username();

}  // namespace brindlex::desktop
