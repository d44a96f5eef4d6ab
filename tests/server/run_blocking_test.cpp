// Blocking jobs given up through their caller's cancellation slot. Here rather than among the base tests:
// those fork children that exit through atexit, which a running blocking pool would hold up.
#include "base/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace brindlex {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that waits until its caller gives it up (or 10 s pass), and says which it was.
std::string wait_for_cancel() {
  const auto& cancel = current_job_cancel();
  if (!cancel) return "no cancel";
  std::promise<void> woken;
  auto id = cancel->on_cancel([&] { woken.set_value(); });
  const bool given_up = woken.get_future().wait_for(10s) == std::future_status::ready;
  cancel->forget(id);
  return given_up ? "given up" : "ran out";
}

TEST(RunBlocking, AnswersRethrowsAndIsGivenUpThroughTheCallersSlot) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto strand = asio::make_strand(io);

  auto answer = asio::co_spawn(strand, run_blocking([] { return 42; }), asio::use_future);
  EXPECT_EQ(answer.get(), 42);
  auto thrown = asio::co_spawn(strand, run_blocking([]() -> int { throw std::runtime_error("boom"); }), asio::use_future);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  // Outside a job there is nothing to cancel.
  EXPECT_EQ(current_job_cancel(), nullptr);

  asio::cancellation_signal signal;
  std::promise<std::string> result;
  asio::co_spawn(
      strand, [&]() -> asio::awaitable<void> { result.set_value(co_await run_blocking(wait_for_cancel)); },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  auto got = result.get_future();
  EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);  // still waiting for its caller
  asio::dispatch(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "given up");

  work.reset();
  runner.join();
}

}  // namespace
}  // namespace brindlex
