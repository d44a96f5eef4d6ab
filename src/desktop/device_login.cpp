/*
 * Signs the user in to GitHub in two halves. DeviceLogin::start asks the registry for a device
 * code and answers with the code to type; a detached coroutine then polls until it gets a token, a
 * final error, the deadline or a cancellation. The halves share one counter: a poller remembers
 * the value it started with and stops once the counter has moved on, so a newer sign-in ends it
 * without holding a handle to it. The outcome reaches the page as an event, not as the command's
 * answer.
 */
#include "desktop/device_login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "core/config.hpp"
#include "http/client.hpp"
#include "desktop/settings_commands.hpp"
#include "tools/github.hpp"

namespace asio = boost::asio;

namespace brindlex::desktop {
namespace {

constexpr std::chrono::seconds kDefaultInterval{5};
// Added to the interval at each slow_down answer and kept from then on: 5 s becomes 10 s, then 15
// s.
constexpr std::chrono::seconds kSlowDownStep{5};
// GitHub's device codes live 15 minutes unless the answer says otherwise.
constexpr std::chrono::seconds kDefaultExpiry{900};

class RealClock final : public LoginClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::seconds d) override {
    // The timer sits on the awaiting coroutine's own executor, so a waiting poller holds no
    // thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

std::string registry_base() {
  // All trailing slashes go, since the callers append paths that begin with one. An empty setting
  // stays empty and is then refused by check_registry_url.
  std::string base = AppConfig::load().registry_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string status_text(unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, std::string_view(reason));
}

// The content type is set only when there is a body, so the emptiness test has to come before the
// body is moved away.
HttpRequest post(std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.connect_timeout = std::chrono::seconds(10);
  r.timeout = kLoginRequestTimeout;
  return r;
}

asio::awaitable<Result<HttpResponse>> send(std::shared_ptr<HttpClient> client, HttpRequest request) {
  // HttpClient::send blocks, so it is handed to run_blocking. The job holds its own reference to
  // the client and owns the request, so neither depends on the caller's variables.
  auto job = [client, request = std::move(request)] { return client->send(request); };
  co_return co_await run_blocking(std::move(job));
}

struct Poller {
  std::shared_ptr<LoginClock> clock;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  // The counter value this poller was started with; any other value now in the counter means it
  // has been replaced or cancelled.
  std::uint64_t mine = 0;
  std::string poll_url;
  std::string device_code;
  std::chrono::seconds interval{5};
  std::chrono::steady_clock::time_point deadline;
  // Not owned: the shell must outlive every poller, because events are emitted through it after
  // start has returned.
  ShellServices* shell = nullptr;

  bool cancelled() const { return generation->load() != mine; }
};

// Poll answers are never quoted back: they come from the network and may carry the token.
asio::awaitable<void> run_poller(Poller p) {
  auto client = std::make_shared<HttpClient>();
  const std::string body = nlohmann::json{{"device_code", p.device_code}}.dump();
  auto fail = [&](std::string message) { p.shell->emit("github-login-error", message); };
  for (;;) {
    // The wait comes first, so even the first poll is one interval after the code was handed out.
    // With a 5 s interval and a 900 s life, a poller waking at 900 s gives up without sending
    // another request.
    co_await p.clock->sleep(p.interval);
    if (p.cancelled()) co_return;
    if (p.clock->now() >= p.deadline) co_return fail("Device code expired. Please try again.");
    auto resp = co_await send(client, post(p.poll_url, body));
    // Asked again because the request may have taken up to kLoginRequestTimeout; a sign-in
    // cancelled meanwhile must drop the token it has just received.
    if (p.cancelled()) co_return;
    if (!resp) co_return fail(fmt::format("Network error while polling: {}", resp.error()));
    if (resp->body_error) co_return fail(fmt::format("Failed to read poll response: {}", *resp->body_error));
    auto answer = nlohmann::json::parse(resp->body, nullptr, false);
    if (answer.is_discarded())
      co_return fail(fmt::format("Invalid JSON from poll endpoint (status {})", status_text(resp->status)));
    auto token = answer.is_object() ? answer.find("access_token") : answer.end();
    if (answer.is_object() && token != answer.end() && token->is_string()) {
      // The settings are loaded now, not when the poller started, so that changes made while the
      // user was typing the code are not overwritten.
      AppConfig config = AppConfig::load();
      config.github_token = token->get<std::string>();
      (void)config.save();
      // The login is looked up only after the token is stored. If the lookup fails, the sign-in
      // still completes, with null in place of the name.
      auto login = co_await fetch_github_login(config.github_token);
      p.shell->emit("github-login-complete", login ? nlohmann::json(*login) : nlohmann::json(nullptr));
      co_return;
    }
    // A missing or non-string error leaves this empty, which ends the poller below as an
    // unexpected response. Just the two waiting codes go round the loop again.
    std::string error;
    if (answer.is_object())
      if (auto e = answer.find("error"); e != answer.end() && e->is_string()) error = e->get<std::string>();
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      p.interval += kSlowDownStep;
      continue;
    }
    if (error == "expired_token") co_return fail("Device code expired. Please try again.");
    if (error.empty()) co_return fail("Unexpected poll response");
    // Only a plain error code is named; anything else could be arbitrary text from the peer.
    const bool code = error.size() <= 64 && error.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    // For example, access_denied is named in the message, while "Access denied" has a capital and
    // a space and gives the bare text.
    co_return fail(code ? fmt::format("Poll error: {}", error) : std::string("Poll error"));
  }
}

}  // namespace

std::shared_ptr<LoginClock> real_login_clock() { return std::make_shared<RealClock>(); }

std::string body_excerpt(std::string_view body) {
  if (body.size() <= 200) return std::string(body);
  // Byte 200 exists here, as the body is longer than 200. If it is the second byte of a two-byte
  // character, the cut moves back to 199 and that character is left out whole.
  size_t cut = 200;
  // Step back over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut));
}

DeviceLogin::DeviceLogin(std::shared_ptr<LoginClock> clock)
    : clock_(std::move(clock)), generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Sleeping pollers are not woken: each one finds the changed counter at its next check and
// returns.
void DeviceLogin::cancel_all() { generation_->fetch_add(1); }

asio::awaitable<Answer> DeviceLogin::start(ShellServices& shell) {
  const std::string base = registry_base();
  if (auto ok = check_registry_url(base); !ok) co_return Answer::error(ok.error());
  const std::string device_url = base + "/api/auth/device";
  auto client = std::make_shared<HttpClient>();
  auto resp = co_await send(client, post(device_url));
  if (!resp) co_return Answer::error(fmt::format("Request to {} failed: {}", device_url, resp.error()));
  if (resp->body_error) co_return Answer::error(fmt::format("Failed to read response: {}", *resp->body_error));
  nlohmann::json answer;
  try {
    // This parse throws, unlike the one in the poller, so that the parser's own explanation can go
    // into the error.
    answer = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    co_return Answer::error(fmt::format("Invalid JSON from {} (status {}): {} \u2014 body: {}", device_url,
                                        status_text(resp->status), e.what(), body_excerpt(resp->body)));
  }
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // An absent, non-integer or negative value gives the fallback, and large ones are capped at a
  // day: 100000 becomes 86400.
  auto seconds = [&](std::string_view key, std::chrono::seconds fallback) {
    if (!answer.is_object()) return fallback;
    auto it = answer.find(key);
    if (it == answer.end() || !(it->is_number_integer() || it->is_number_unsigned())) return fallback;
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) return fallback;
    return std::chrono::seconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 86400));
  };
  auto device_code = text("device_code");
  // The registry's own error text is preferred when it sent one instead of a code.
  if (!device_code) co_return Answer::error(text("error").value_or("Missing device_code in response"));
  auto user_code = text("user_code");
  if (!user_code) co_return Answer::error("Missing user_code");
  const std::string verification = text("verification_uri").value_or("https://github.com/login/device");
  auto expires = seconds("expires_in", kDefaultExpiry);
  if (expires.count() == 0) expires = kDefaultExpiry;

  // A new sign-in replaces any that is still waiting.
  const std::uint64_t mine = generation_->fetch_add(1) + 1;
  // The counter is raised only once both codes are in hand, so a start that fails before this
  // leaves an earlier sign-in polling. The first successful start moves it from 0 to 1 and gives
  // its poller 1.
  Poller p{clock_, generation_, mine, base + "/api/auth/device/poll", *device_code,
           seconds("interval", kDefaultInterval), clock_->now() + expires, &shell};
  asio::co_spawn(shell.runtime(), run_poller(std::move(p)), asio::detached);
  co_return Answer::value(nlohmann::ordered_json{{"user_code", *user_code}, {"verification_uri", verification}});
}

asio::awaitable<Answer> get_github_username() {
  auto token = AppConfig::load().github_token;
  auto login = co_await fetch_github_login(token);
  // A failed lookup answers null just as a missing login does, so the page sees no error.
  co_return login ? Answer::value(*login) : Answer::null();
}

}  // namespace brindlex::desktop
