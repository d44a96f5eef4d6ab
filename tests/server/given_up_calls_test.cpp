// Tool calls their client gives up ("notifications/cancelled", the end of its input) through a
// session with the real tool table, against a private sshd whose `ls` takes long: their remote
// commands end, calls still waiting for a channel never start, and no answer is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "base/shell_escape.hpp"
#include "mcp/memory_transport.hpp"
#include "mcp/session.hpp"
#include "server/tool_table.hpp"
#include "ssh/channel.hpp"  // kChannelsPerSession
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The first check that holds answers: asking again could see a later state that no longer does.
bool eventually(const std::function<bool()>& done, int tenths = 200) {
  for (int i = 0; i < tenths; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

json request(int id, const std::string& method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
json notification(const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

class GivenUpCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = host.make_remote_dir("given-up");
    // The account's `ls` as this server runs it: it logs its start, then sleeps (a listing that
    // takes long), under a name unique to this run.
    sleeper = "sleep 3010." + std::to_string(::getpid());
    const std::string ls = quote_word(dir + "/bin/ls");
    auto made = host.run_as_user("mkdir -p " + quote_word(dir + "/bin") + " && for i in $(seq 1 100); do mkdir " +
                                 quote_word(dir) + "/d$i; done" +
                                 " && printf '#!/bin/sh\\necho \"started $*\" >> %s/starts\\nexec %s\\n' " +
                                 quote_word(dir) + " " + quote_word(sleeper) + " > " + ls + " && chmod +x " + ls);
    ASSERT_EQ(made.status, 0) << made.output;
    sshd = host.start_private_sshd("ForceCommand export PATH=" + dir + "/bin:$PATH; exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"");
    AppConfig settings = host.config(test::AuthKind::Key, sshd->port());
    settings.repo_path = dir;
    ASSERT_TRUE(settings.save().has_value());
    auto tools = std::make_shared<const ToolSet>(settings);
    handler = std::make_shared<const BrindlexHandler>(tools);
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    served = asio::co_spawn(io, mcp::serve(handler, transport, nullptr, io.get_executor()), asio::use_future);
    transport->push(request(0, "initialize",
                            {{"protocolVersion", "2024-11-05"},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
    ASSERT_EQ(transport->wait_sent(1).size(), 1u);
    transport->push(notification("notifications/initialized"));
  }

  void TearDown() override {
    transport->end();
    if (served.valid()) served.wait_for(std::chrono::seconds(10));
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    host.run_as_user("pkill -f '^" + sleeper + "$' || true");
  }

  // Listings the account's `ls` is in now, and how many it ever started.
  int running() const {
    auto out = host.run_as_user("ps -u \"$(id -u)\" -o args= | grep -c '^" + sleeper + "$' || true").output;
    return std::atoi(out.c_str());
  }
  int started() const {
    auto out = host.run_as_user("cat " + quote_word(dir + "/starts") + " 2>/dev/null | wc -l").output;
    return std::atoi(out.c_str());
  }
  // Each call lists a folder of its own, so that the account's `ls` logs which call it runs for.
  void list(int id) {
    transport->push(request(id, "tools/call", {{"name", "list_files"}, {"arguments", {{"path", dir + "/d" + std::to_string(id)}}}}));
  }
  // The calls whose `ls` has started.
  std::set<int> started_calls() const {
    std::set<int> ids;
    const std::string log = host.run_as_user("cat " + quote_word(dir + "/starts") + " 2>/dev/null").output;
    const std::string mark = dir + "/d";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      ids.insert(std::atoi(log.c_str() + at + mark.size()));
    return ids;
  }
  std::set<int> answered() {
    std::set<int> ids;
    for (const auto& m : transport->sent())
      if (m.contains("id") && m["id"].is_number_integer()) ids.insert(m["id"].get<int>());
    return ids;
  }

  test::TestHost& host = test::TestHost::get();
  test::TempHome home;
  std::string dir, sleeper;
  std::unique_ptr<test::SshServer> sshd;
  std::shared_ptr<const BrindlexHandler> handler;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<mcp::test::MemoryTransport> transport = std::make_shared<mcp::test::MemoryTransport>(io.get_executor());
  std::future<Result<void>> served;
};

TEST_F(GivenUpCalls, FiftyCancelledListingsLeaveNoRemoteCommandAndGetNoAnswer) {
  constexpr int kCalls = 50;
  for (int id = 1; id <= kCalls; ++id) list(id);
  // Every channel of the target's four connections is taken; the other calls wait for one. With all
  // of them taken, no command is still on its way to the host when the cancels land.
  constexpr int kChannels = 4 * ssh::kChannelsPerSession;
  int at_cancel = 0;
  ASSERT_TRUE(eventually([&] {
    at_cancel = started();
    return at_cancel == kChannels && running() == at_cancel;
  })) << started() << " started, " << running() << " running";
  // The waiting calls first, then the running ones: a channel freed by a cancelled call must not
  // start a waiting call already given up.
  const std::set<int> running_calls = started_calls();
  ASSERT_EQ(running_calls.size(), static_cast<std::size_t>(kChannels));
  for (int pass = 0; pass < 2; ++pass)
    for (int id = 1; id <= kCalls; ++id)
      if (running_calls.contains(id) == (pass == 1))
        transport->push(notification("notifications/cancelled", {{"requestId", id}}));
  const auto cancelled_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return running() == 0; })) << running() << " still running";
  const auto ended_after = Clock::now() - cancelled_at;
  // A call kept after them gets a channel at once and is answered; the given-up ones are not.
  transport->push(request(100, "tools/call", {{"name", "read_file"}, {"arguments", {{"path", dir + "/starts"}}}}));
  ASSERT_TRUE(eventually([&] { return answered().contains(100); })) << transport->sent().size();
  const int after = started();
  std::printf("[ measure  ] %d of %d listings had started at the cancel; %d started after it; none left running "
              "after %lld ms\n",
              at_cancel, kCalls, after - at_cancel,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()));
  EXPECT_EQ(after, at_cancel) << "calls waiting for a channel started after their cancel";
  for (int id = 1; id <= kCalls; ++id) EXPECT_FALSE(answered().contains(id)) << id;
  EXPECT_EQ(running(), 0);
}

TEST_F(GivenUpCalls, InputThatEndsEndsTheCallsStillRunning) {
  for (int id = 1; id <= 5; ++id) list(id);
  ASSERT_TRUE(eventually([&] { return running() == 5; })) << running();
  transport->end();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return running() == 0; })) << running() << " still running";
  EXPECT_TRUE(answered() == std::set<int>{0});
}

}  // namespace
}  // namespace brindlex
