#pragma once
// An in-memory line transport for session tests: the test pushes client lines, the session's
// answers are collected in the order they were written.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/transport.hpp"

namespace brindlex::mcp::test {

class MemoryTransport : public Transport {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

  explicit MemoryTransport(boost::asio::any_io_executor ex) : channel_(ex, 1000) {}

  // A client line, framed like the stdio transport frames it.
  void push(std::string line) { channel_.try_send(boost::system::error_code{}, std::optional<std::string>(std::move(line))); }
  void push(const nlohmann::json& message) { push(message.dump()); }
  // The end of the client's input.
  void end() { channel_.try_send(boost::system::error_code{}, std::optional<std::string>()); }
  void fail_sends(std::string error) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(error);
  }

  boost::asio::awaitable<std::optional<Message>> receive() override {
    for (;;) {
      boost::system::error_code ec;
      auto line = co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || !line || closed_) {
        closed_ = true;
        co_return std::nullopt;
      }
      auto parsed = parse_line(*line);
      if (parsed.status == LineParse::Status::Skip) continue;
      if (parsed.status == LineParse::Status::Unreadable) {
        closed_ = true;
        co_return std::nullopt;
      }
      co_return parsed.message;
    }
  }

  boost::asio::awaitable<Result<void>> send(Outgoing message) override {
    std::lock_guard lock(mutex_);
    if (!send_error_.empty()) co_return fail(send_error_);
    sent_.push_back(nlohmann::json::parse(message.text));
    cv_.notify_all();
    co_return Result<void>{};
  }

  void close() override {
    closed_ = true;
    channel_.close();
  }

  // Waits until at least n answers were written (or the time runs out) and returns all so far.
  std::vector<nlohmann::json> wait_sent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<nlohmann::json> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Channel channel_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> sent_;
  std::string send_error_;
};

}  // namespace brindlex::mcp::test
