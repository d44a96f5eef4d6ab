// The queue's pushes that never wait: what they take, in which order it comes out, and what a
// full or closed queue leaves with the caller.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/http/async_queue.hpp"

namespace brindlex::test {
namespace {

namespace asio = boost::asio;

TEST(AsyncQueue, TryPushTakesWhatFitsAndLeavesTheRestWithTheCaller) {
  asio::io_context io;
  http::AsyncQueue<std::string> queue(1);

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

}  // namespace
}  // namespace brindlex::test
