// The device sign-in against a registry and GitHub stand-in, with time that only pretends to pass.
#include "desktop/device_login.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <thread>

#include "core/config.hpp"
#include "fake_shell.hpp"
#include "support/http_stub.hpp"
#include "support/temp_home.hpp"
#include "tools/github.hpp"

namespace brindlex::desktop {
namespace {

using nlohmann::json;
using brindlex::test::HttpStub;
using brindlex::test::StubRequest;
using brindlex::test::StubResponse;

// Each sleep is recorded and moves the clock on at once (after a few real milliseconds, so a
// poller never spins).
class FakeClock final : public LoginClock {
 public:
  // The start time plus the seconds slept so far, so expiry depends on the recorded sleeps and
  // hardly at all on how long the test really runs.
  std::chrono::steady_clock::time_point now() override { return start_ + std::chrono::seconds(elapsed_.load()); }
  boost::asio::awaitable<void> sleep(std::chrono::seconds d) override {
    {
      // The inner braces release the mutex before the co_await below. A suspended coroutine may
      // resume on another pool thread, and a std::mutex must be unlocked by the thread that locked
      // it.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(static_cast<int>(d.count()));
    }
    // Atomic because now() reads it without taking the mutex.
    elapsed_ += d.count();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // Returns a copy made under the lock, so a test can inspect it while a poller goes on adding
  // sleeps.
  std::vector<int> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<long> elapsed_{0};
  std::mutex mutex_;
  std::vector<int> sleeps_;
};

// A complete sign-in setting: a home, a pretend clock, a desk, and stubs for GitHub and the
// registry. The order of members matters. clock precedes desk, which is built with it, and
// registry comes last because its handler uses the members above, so it is built after them and
// destroyed before them.
struct Fixture {
  brindlex::test::TempHome home;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  test::Desk desk{clock};
  HttpStub github;
  std::mutex mutex;
  json device = {{"device_code", "dc-1"}, {"user_code", "ABCD-1234"}, {"verification_uri", "https://github.com/login/device"},
                 {"interval", 5}, {"expires_in", 900}};
  // Answers "pending" without end unless a test replaces it; n is the number of the poll, counted
  // from 1.
  std::function<StubResponse(int)> poll = [](int) { return StubResponse::json(200, R"({"error":"authorization_pending"})"); };
  std::atomic<int> polls{0};
  // The sleeps the clock had seen when the first poll came (-1: none came yet).
  std::atomic<int> sleeps_before_first_poll{-1};
  HttpStub registry{[this](const StubRequest& r) {
    if (r.method == "POST" && r.path() == "/api/auth/device") {
      // Tests replace device while sign-ins may be running, so they take this same mutex.
      std::lock_guard lock(mutex);
      return StubResponse::json(200, device.dump());
    }
    if (r.method == "POST" && r.path() == "/api/auth/device/poll") {
      // The exchange succeeds only while the stored value is still -1, so the first poll alone
      // records its count. A failed exchange overwrites none, which is why it is set afresh for
      // each request.
      int none = -1;
      sleeps_before_first_poll.compare_exchange_strong(none, static_cast<int>(clock->sleeps().size()));
      return poll(++polls);
    }
    return StubResponse::text(404, "no route");
  }};

  Fixture() {
    github.route("GET", "/user", StubResponse::json(200, R"({"login":"octo"})"));
    set_github_bases_for_testing(github.base_url(), "");
    AppConfig c;
    // Saved with two extra slashes on purpose: the sign-in must still arrive at /api/auth/device.
    c.registry_url = registry.base_url() + "//";
    EXPECT_TRUE(c.save());
  }
  // Undoes the constructor's setting, which would otherwise go on pointing at a stub that no
  // longer exists.
  ~Fixture() { set_github_bases_for_testing("", ""); }

  test::Call start() { return desk("start_github_login"); }
};

TEST(DeviceLogin, SlowDownLengthensTheIntervalAndTheTokenIsSaved) {
  Fixture f;
  f.poll = [](int n) {
    if (n == 1) return StubResponse::json(200, R"({"error":"authorization_pending"})");
    if (n == 2) return StubResponse::json(200, R"({"error":"slow_down"})");
    if (n == 3) return StubResponse::json(428, R"({"error":"authorization_pending"})");
    return StubResponse::json(200, R"({"access_token":"gho_tok"})");
  };
  auto r = f.start();
  ASSERT_TRUE(r.answer.ok) << r.answer.text;
  EXPECT_EQ(r.answer.text, R"({"user_code":"ABCD-1234","verification_uri":"https://github.com/login/device"})");
  auto events = f.desk.shell.wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "github-login-complete");
  EXPECT_EQ(events[0].second, "octo");
  // Each poll is preceded by a sleep. The first two wait 5 s; slow_down on the second poll adds 5,
  // so the third and fourth wait 10. The 428 on the third poll still counts as pending and leaves
  // the interval alone.
  EXPECT_EQ(f.clock->sleeps(), (std::vector<int>{5, 5, 10, 10}));
  EXPECT_EQ(AppConfig::load().github_token, "gho_tok");
  for (const auto& req : f.registry.requests()) {
    if (req.path() != "/api/auth/device/poll") continue;
    EXPECT_EQ(req.body, R"({"device_code":"dc-1"})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_FALSE(req.header("Authorization"));
  }
  // Taken before get_github_username is called below, so the single request is the sign-in's own
  // lookup of the user name, made with the new token.
  auto gh = f.github.requests();
  ASSERT_EQ(gh.size(), 1u);
  EXPECT_EQ(gh[0].header("Authorization"), "Bearer gho_tok");
  EXPECT_EQ(gh[0].header("User-Agent"), "brindlex-desktop");
  EXPECT_EQ(f.desk("get_github_username").answer.text, R"("octo")");
}

TEST(DeviceLogin, PollingStopsAtExpiry) {
  Fixture f;
  f.device["expires_in"] = 12;
  f.device["interval"] = "10";  // not an integer: 5 s
  ASSERT_TRUE(f.start().answer.ok);
  auto events = f.desk.shell.wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"github-login-error", "Device code expired. Please try again."}));
  // The clock reaches 5 and 10 with a poll after each, then 15, which is past the 12 s lifetime.
  // The third sleep is therefore followed by the error and not by a third poll.
  EXPECT_EQ(f.clock->sleeps(), (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(f.polls.load(), 2);
}

TEST(DeviceLogin, DisconnectAndANewSignInCancelRunningPollers) {
  Fixture f;
  std::atomic<bool> grant{false};
  f.poll = [&](int) {
    return grant ? StubResponse::json(200, R"({"access_token":"late"})")
                 : StubResponse::json(200, R"({"error":"authorization_pending"})");
  };
  ASSERT_TRUE(f.start().answer.ok);
  // Waits up to about 4 s of real time for two polls, so that the cancel below meets a poller that
  // is certainly running.
  for (int i = 0; i < 400 && f.polls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(f.polls.load(), 2);
  EXPECT_EQ(f.desk("clear_github_token").answer.text, "null");
  // From here on a poll would be given a token, so a poller that survived the cancel would betray
  // itself by an event or a saved token.
  grant = true;
  const int at_cancel = f.polls;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One more poll is allowed for, because a request may already be on its way when the count is
  // read.
  EXPECT_LE(f.polls.load(), at_cancel + 1) << "the cancelled poller stopped";
  EXPECT_TRUE(f.desk.shell.events().empty());
  EXPECT_FALSE(AppConfig::load().github_token);

  // Two sign-ins in a row: only the newer one reports.
  grant = false;
  ASSERT_TRUE(f.start().answer.ok);
  {
    // The first start has already returned with its own code, so the new code reaches only the
    // second sign-in.
    std::lock_guard lock(f.mutex);
    f.device["device_code"] = "dc-2";
  }
  ASSERT_TRUE(f.start().answer.ok);
  grant = true;
  auto events = f.desk.shell.wait_events(1);
  // wait_events returns at the first event; the pause leaves time for the older poller to report
  // too, and the list is then read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  events = f.desk.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "github-login-complete");
  EXPECT_EQ(AppConfig::load().github_token, "late");
  // The newer sign-in polled with its own code.
  auto reqs = f.registry.requests();
  EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [](const StubRequest& r) { return r.body == R"({"device_code":"dc-2"})"; }));
}

TEST(DeviceLogin, PollFailuresNeverQuoteTheAnswer) {
  struct Case {
    StubResponse answer;
    std::string message;
  };
  // gho_leak is planted in several answers and must not turn up in a message. A code such as
  // access_denied is passed on, whereas the text "Bad thing gho_leak" is dropped, leaving a bare
  // "Poll error". The registry's expired_token gives the same message as expiry by the local
  // clock.
  const Case cases[] = {
      {StubResponse::text(200, "not json gho_leak"), "Invalid JSON from poll endpoint (status 200 OK)"},
      {StubResponse::json(200, "{}"), "Unexpected poll response"},
      {StubResponse::json(200, R"({"error":"access_denied","token":"gho_leak"})"), "Poll error: access_denied"},
      {StubResponse::json(200, R"({"error":"Bad thing gho_leak"})"), "Poll error"},
      {StubResponse::json(400, R"({"error":"expired_token"})"), "Device code expired. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new fixture per case, so that no event, poller or saved setting carries over into the
    // next.
    Fixture f;
    f.poll = [&](int) { return c.answer; };
    ASSERT_TRUE(f.start().answer.ok);
    auto events = f.desk.shell.wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "github-login-error");
    EXPECT_EQ(events[0].second, c.message);
    EXPECT_FALSE(AppConfig::load().github_token);
  }
}

TEST(DeviceLogin, DeviceAnswerFailures) {
  Fixture f;
  auto with_device = [&](json d) {
    std::lock_guard lock(f.mutex);
    f.device = std::move(d);
  };
  with_device({{"device_code", "x"}});
  EXPECT_EQ(f.start().answer.text, "Missing user_code");
  with_device({{"error", "device_flow_disabled"}});
  EXPECT_EQ(f.start().answer.text, "device_flow_disabled");
  // An error that is not a string is passed over, and reading goes on to the device code, which is
  // missing here.
  with_device({{"error", 5}});
  EXPECT_EQ(f.start().answer.text, "Missing device_code in response");
  // Without a verification_uri the answer falls back to GitHub's device page.
  with_device({{"device_code", "x"}, {"user_code", "U"}, {"interval", -1}});
  EXPECT_EQ(f.start().answer.text, R"({"user_code":"U","verification_uri":"https://github.com/login/device"})");
  // The poller waits an interval before it first asks; an interval below 0 is the default 5 s.
  for (int i = 0; i < 500 && f.clock->sleeps().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(f.clock->sleeps().empty());
  EXPECT_EQ(f.clock->sleeps().front(), 5);
  // 0 is the one failing value: -1 means no poll has come yet, and 1 or more means that a sleep
  // came first.
  EXPECT_NE(f.sleeps_before_first_poll.load(), 0) << "a poll before the first interval";

  HttpStub broken([](const StubRequest&) {
    // The é takes bytes 200 and 201, so a cut at 200 bytes would split it. The excerpt must end
    // after the 199 letters.
    return StubResponse::text(502, std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b'));
  });
  AppConfig c = AppConfig::load();
  c.registry_url = broken.base_url();
  ASSERT_TRUE(c.save());
  auto r = f.start();
  EXPECT_TRUE(r.answer.text.starts_with("Invalid JSON from " + broken.base_url() + "/api/auth/device (status 502 Bad Gateway): "))
      << r.answer.text;
  EXPECT_TRUE(r.answer.text.ends_with(" \u2014 body: " + std::string(199, 'a'))) << r.answer.text;

  // With the stub stopped the request itself fails, so the message has no status or body to
  // report, only the address and the reason.
  broken.stop();
  r = f.start();
  EXPECT_TRUE(r.answer.text.starts_with("Request to " + broken.base_url() + "/api/auth/device failed: ")) << r.answer.text;

  c.registry_url = "http://registry.example.org";
  ASSERT_TRUE(c.save());
  EXPECT_EQ(f.start().answer.text,
            "The registry address must start with https:// (http:// only for 127.0.0.1 or localhost).");
  // The failures above came back as the command's own answer; none of them may also be sent as an
  // event.
  EXPECT_TRUE(f.desk.shell.events().empty());
}

TEST(DeviceLogin, UsernameIsNullWithoutTokenOrOnRefusal) {
  Fixture f;
  EXPECT_EQ(f.desk("get_github_username").answer.text, "null");
  // Without a token the answer is null straight away, and GitHub is not asked.
  EXPECT_EQ(f.github.request_count(), 0u);
  AppConfig c = AppConfig::load();
  c.github_token = "bad";
  ASSERT_TRUE(c.save());
  // A refused token also gives null and not an error.
  f.github.set_handler([](const StubRequest&) { return StubResponse::json(401, R"({"message":"Bad credentials"})"); });
  EXPECT_EQ(f.desk("get_github_username").answer.text, "null");
}

TEST(DeviceLogin, ExcerptStopsBeforeASplitCharacter) {
  EXPECT_EQ(body_excerpt("short"), "short");
  EXPECT_EQ(body_excerpt(std::string(250, 'x')), std::string(200, 'x'));
  // The euro sign takes three bytes, of which only the first would fit within 200, so it is left
  // out whole.
  EXPECT_EQ(body_excerpt(std::string(199, 'x') + "\xE2\x82\xAC" + "yy"), std::string(199, 'x'));
}

}  // namespace
}  // namespace brindlex::desktop
