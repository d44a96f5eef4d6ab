#pragma once
// Newline-delimited JSON-RPC on a pair of file descriptors (the process's standard streams).
#include <atomic>
#include <chrono>
#include <sys/types.h>
#include <cstddef>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Pipes and sockets are read and written without blocking on the session's own threads (no
// thread switch on the way of a short answer); anything else (a terminal, a file) through a
// thread of its own for each direction. A write that would block hands the rest of its line to
// the writer thread, and later lines queue behind it, so lines never interleave.
class StdioTransport : public Transport {
 public:
  // Takes ownership of both descriptors.
  StdioTransport(int in_fd, int out_fd, size_t max_line = kMaxLineBytes);
  ~StdioTransport() override;

  boost::asio::awaitable<std::optional<Message>> receive() override;
  boost::asio::awaitable<Result<void>> send(Outgoing message) override;
  // Written by the writer thread as the pieces come; the lines sent later queue behind it.
  std::shared_ptr<MessagePieces> send_in_pieces() override;
  void close() override;

 private:
  // The next line, or none at the end of the input or at a line over the limit.
  boost::asio::awaitable<std::optional<std::string>> next_line();
  // Blocking: the same, for input read by the reader thread.
  std::optional<std::string> read_line();
  // Reads what comes on the (non-blocking) input within kLookFor: the count read, or -1 for
  // nothing (or an end or error, which the wait that follows reports).
  ssize_t look_for_input();
  // A whole line; waits for room on a descriptor that does not block.
  Result<void> write_line(std::string_view line);
  // Writes what fits now; the count of bytes written, or the error text.
  Result<size_t> write_now(std::string_view line);

  int in_fd_;
  int out_fd_;
  int in_flags_ = -1;   // the descriptors' status flags before we changed them, put back at the end
  int out_flags_ = -1;
  bool in_async_ = false;
  bool out_async_ = false;
  LineSplitter splitter_;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
  std::unique_ptr<boost::asio::posix::stream_descriptor> input_;  // made by the first receive()
  std::mutex input_mutex_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kReadChunk);
  std::mutex write_mutex_;
  size_t queued_ = 0;  // lines handed to the writer thread and not yet written; under write_mutex_
  // Messages in pieces not yet ended, under write_mutex_: ended at the transport's end, so that
  // its writer thread is not held by one whose writer has gone.
  std::vector<std::weak_ptr<class LinePieces>> open_pieces_;
  std::unique_ptr<WorkerThread> writer_ = std::make_unique<WorkerThread>();
  std::unique_ptr<WorkerThread> reader_;

  static constexpr size_t kReadChunk = 64 * 1024;
  static constexpr std::chrono::microseconds kLookFor{30};
};

}  // namespace brindlex::mcp
