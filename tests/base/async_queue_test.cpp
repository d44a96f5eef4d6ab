// The queue's pushes that never wait: what they take, in which order it comes out, and what a
// full or closed queue leaves with the caller.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_queue.hpp"

namespace brindlex::test {
namespace {

namespace asio = boost::asio;

TEST(AsyncQueue, TryPushTakesWhatFitsAndLeavesTheRestWithTheCaller) {
  asio::io_context io;
  AsyncQueue<std::string> queue(1);

  std::string a = "a", b = "b";
  EXPECT_EQ(queue.try_push(a), std::optional<bool>(true));
  EXPECT_EQ(queue.try_push(b), std::nullopt);  // full: nothing taken
  EXPECT_EQ(b, "b");

  std::vector<std::string> popped;
  auto pop_into = [&]() -> asio::awaitable<void> {
    if (auto item = co_await queue.pop()) popped.push_back(std::move(*item));
  };
  asio::co_spawn(io, pop_into(), asio::detached);
  io.run();
  io.restart();
  EXPECT_EQ(queue.try_push(b), std::optional<bool>(true));  // room again
  asio::co_spawn(io, pop_into(), asio::detached);
  io.run();
  io.restart();
  // A popper already waiting is handed the item.
  std::string c = "c";
  asio::co_spawn(io, pop_into(), asio::detached);
  asio::post(io, [&] { EXPECT_EQ(queue.try_push(c), std::optional<bool>(true)); });
  io.run();
  EXPECT_EQ(popped, (std::vector<std::string>{"a", "b", "c"}));

  queue.close();
  std::string d = "d";
  EXPECT_EQ(queue.try_push(d), std::optional<bool>(false));
}

TEST(AsyncQueue, AWaiterOnTheCallersOwnThreadIsResumedBeforeTryPushReturnsWhenAsked) {
  asio::io_context io;
  AsyncQueue<int> queue;
  std::vector<int> popped;
  std::atomic<size_t> taken{0};
  auto pop_into = [&]() -> asio::awaitable<void> {
    while (auto item = co_await queue.pop()) {
      popped.push_back(*item);
      ++taken;
    }
  };
  asio::co_spawn(io, pop_into(), asio::detached);
  std::vector<size_t> seen;  // what the waiter had taken when each push returned
  asio::post(io, [&] {
    int one = 1, two = 2;
    queue.try_push(one, true);
    seen.push_back(taken);
    queue.try_push(two);  // not asked: it runs once this handler is done
    seen.push_back(taken);
    // Runs after the waiter has taken 2 and waits again. From a thread other than the waiter's,
    // asking changes nothing: the waiter's thread is busy here, so the item waits for it.
    asio::defer(io, [&] {
      std::thread other([&] {
        int three = 3;
        queue.try_push(three, true);
        seen.push_back(taken);
      });
      other.join();
      asio::post(io, [&] { queue.close(); });
    });
  });
  io.run();
  EXPECT_EQ(seen, (std::vector<size_t>{1, 1, 2}));
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncQueue, ItemsComeOutInOrderWhilePushesAndPopsInterleave) {
  // Pushes run ahead of pops by a varying amount, so the queue is partly drained many times over.
  asio::io_context io;
  AsyncQueue<std::string> queue;
  std::vector<std::string> popped;
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round % 7 + 1; ++i) EXPECT_TRUE(queue.push_now(std::to_string(next++)));
    for (int i = 0; i < round % 5; ++i)
      if (auto item = queue.try_pop(); item && *item) popped.push_back(std::move(**item));
  }
  queue.close();
  while (auto item = queue.try_pop()) {
    if (!*item) break;
    popped.push_back(std::move(**item));
  }
  ASSERT_EQ(popped.size(), static_cast<size_t>(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(popped[i], std::to_string(i));
}

}  // namespace
}  // namespace brindlex::test
