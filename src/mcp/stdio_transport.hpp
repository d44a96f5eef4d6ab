#pragma once
// Newline-delimited JSON-RPC on a pair of file descriptors (the process's standard streams).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/transport.hpp"
#include "mcp/worker_thread.hpp"

namespace brindlex::mcp {

// The longest line accepted; a longer one is unreadable and ends the input without being held
// in memory whole.
inline constexpr size_t kMaxLineBytes = 64u * 1024 * 1024;

// Splits a byte stream into lines. Pure buffer logic, fed by the caller.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  struct TooLong {};
  // The next whole line (without its line feed) held in the buffer, TooLong once a line exceeds
  // the limit, or none when more bytes are needed.
  std::optional<std::variant<std::string, TooLong>> next();
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // At the end of the input: what is left, as a last line without a line feed.
  std::optional<std::string> rest();

 private:
  size_t max_line_;
  std::string buffer_;
  size_t scanned_ = 0;
};

class StdioTransport : public Transport {
 public:
  // Takes ownership of both descriptors.
  StdioTransport(int in_fd, int out_fd, size_t max_line = kMaxLineBytes);
  ~StdioTransport() override;

  boost::asio::awaitable<std::optional<Message>> receive() override;
  boost::asio::awaitable<Result<void>> send(nlohmann::ordered_json message) override;
  void close() override;

 private:
  // Blocking: the next line, or none at the end of the input or at a line over the limit.
  std::optional<std::string> read_line();
  Result<void> write_line(const std::string& line);

  int in_fd_;
  int out_fd_;
  LineSplitter splitter_;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
  std::unique_ptr<WorkerThread> writer_ = std::make_unique<WorkerThread>();
  std::unique_ptr<WorkerThread> reader_ = std::make_unique<WorkerThread>();
};

}  // namespace brindlex::mcp
