#pragma once
// Blocking work (libssh2, libcurl, file IO) runs on a shared pool so no coroutine blocks a
// runtime thread. A caller that stops waiting (a time limit) abandons the work; it still ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace brindlex {

boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // The job is a named local: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto job = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(blocking_pool(), std::move(job), boost::asio::use_awaitable);
  } else {
    R result = co_await boost::asio::co_spawn(blocking_pool(), std::move(job), boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace brindlex
