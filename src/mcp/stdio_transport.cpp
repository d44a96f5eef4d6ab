#include "mcp/stdio_transport.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace brindlex::mcp {

std::optional<std::variant<std::string, LineSplitter::TooLong>> LineSplitter::next() {
  size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() > max_line_) return TooLong{};
    return std::nullopt;
  }
  if (nl > max_line_) return TooLong{};
  std::string line = buffer_.substr(0, nl);
  buffer_.erase(0, nl + 1);
  scanned_ = 0;
  return line;
}

std::optional<std::string> LineSplitter::rest() {
  if (buffer_.empty()) return std::nullopt;
  std::string line = std::move(buffer_);
  buffer_.clear();
  scanned_ = 0;
  return line;
}

namespace {

// Pipes and sockets can wait in the event loop; terminals and files cannot (or should not be
// switched to non-blocking mode, which the terminal shares with the shell).
bool can_wait_in_loop(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  return flags;
}

}  // namespace

StdioTransport::StdioTransport(int in_fd, int out_fd, size_t max_line)
    : in_fd_(in_fd), out_fd_(out_fd), splitter_(max_line) {
  if (can_wait_in_loop(in_fd_) && (in_flags_ = set_nonblocking(in_fd_)) >= 0) in_async_ = true;
  else reader_ = std::make_unique<WorkerThread>();
  if (can_wait_in_loop(out_fd_) && (out_flags_ = set_nonblocking(out_fd_)) >= 0) out_async_ = true;
}

// A message's pieces on their way to the writer thread.
class LinePieces final : public MessagePieces {
 public:
  void write(std::string piece) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    pieces_.push_back(std::move(piece));
    cv_.notify_one();
  }
  void end() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_one();
  }
  // The writer thread's side: the next piece, or none once the message has ended.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !pieces_.empty() || ended_; });
    if (pieces_.empty()) return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
};

StdioTransport::~StdioTransport() {
  {
    std::lock_guard lock(write_mutex_);
    for (auto& weak : open_pieces_)
      if (auto pieces = weak.lock()) pieces->end();
  }
  // Let the writes already queued finish before the descriptors go.
  writer_.reset();
  reader_.reset();
  if (input_) (void)input_->release();
  input_.reset();
  // The other end may share these descriptions: leave them as they were found.
  if (in_flags_ >= 0) (void)::fcntl(in_fd_, F_SETFL, in_flags_);
  if (out_flags_ >= 0) (void)::fcntl(out_fd_, F_SETFL, out_flags_);
  ::close(in_fd_);
  ::close(out_fd_);
}

std::optional<std::string> StdioTransport::read_line() {
  for (;;) {
    if (auto line = splitter_.next()) {
      if (auto* text = std::get_if<std::string>(&*line)) return std::move(*text);
      eof_ = true;  // over the limit: the input cannot be read on from here
      return std::nullopt;
    }
    if (eof_) return std::nullopt;
    ssize_t n = ::read(in_fd_, buffer_.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return splitter_.rest();
    }
    splitter_.feed(std::string_view(buffer_.get(), static_cast<size_t>(n)));
  }
}

ssize_t StdioTransport::look_for_input() {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kLookFor;
  do {
    ssize_t n = ::read(in_fd_, buffer_.get(), kReadChunk);
    if (n > 0) return n;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;  // the wait reports it
    std::this_thread::yield();
  } while (Clock::now() < until);
  return -1;
}

boost::asio::awaitable<std::optional<std::string>> StdioTransport::next_line() {
  if (!in_async_) co_return co_await reader_->run([this] { return read_line(); });
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::posix::stream_descriptor* input = nullptr;
  {
    std::lock_guard lock(input_mutex_);
    if (!input_) input_ = std::make_unique<boost::asio::posix::stream_descriptor>(executor, in_fd_);
    input = input_.get();
  }
  for (;;) {
    if (auto line = splitter_.next()) {
      if (auto* text = std::get_if<std::string>(&*line)) co_return std::move(*text);
      eof_ = true;
      co_return std::nullopt;
    }
    if (eof_ || closed_) co_return std::nullopt;
    // A client that sends its next message as soon as it has an answer finds it read here: a
    // thread waiting in the event loop is woken through epoll, which may have to wake an idle CPU
    // first (tens of microseconds on a virtual machine), where a blocking read is woken on the
    // writer's own CPU. The look lasts a few microseconds.
    if (ssize_t got = look_for_input(); got > 0) {
      splitter_.feed(std::string_view(buffer_.get(), static_cast<size_t>(got)));
      continue;
    }
    boost::system::error_code ec;
    size_t n = co_await input->async_read_some(boost::asio::buffer(buffer_.get(), kReadChunk),
                                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec || n == 0) {
      eof_ = true;
      co_return closed_ ? std::nullopt : splitter_.rest();
    }
    splitter_.feed(std::string_view(buffer_.get(), n));
  }
}

boost::asio::awaitable<std::optional<Message>> StdioTransport::receive() {
  while (!closed_) {
    auto line = co_await next_line();
    if (!line || closed_) break;
    auto parsed = parse_line(*line);
    if (parsed.status == LineParse::Status::Skip) continue;
    if (parsed.status == LineParse::Status::Unreadable) break;
    co_return std::move(parsed.message);
  }
  // An unreadable line ends the input just as its end does.
  closed_ = true;
  co_return std::nullopt;
}

Result<size_t> StdioTransport::write_now(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(out_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> StdioTransport::write_line(std::string_view line) {
  while (!line.empty()) {
    auto written = write_now(line);
    if (!written) return fail(written.error());
    line.remove_prefix(*written);
    if (line.empty()) break;
    // Only a descriptor that does not block stops short: wait until the reader makes room.
    pollfd p{out_fd_, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(std::strerror(errno));
  }
  return {};
}

boost::asio::awaitable<Result<void>> StdioTransport::send(Outgoing message) {
  std::string line = std::move(message.text);
  line += '\n';
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<void>)>;
  std::shared_ptr<Done> done;
  auto executor = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lock(write_mutex_);
    size_t skip = 0;
    if (out_async_ && queued_ == 0) {
      auto written = write_now(line);
      if (!written) co_return fail(written.error());
      if (*written == line.size()) co_return Result<void>{};
      skip = *written;
    }
    // Submitted under the lock, so the writer thread takes lines in the order of the calls.
    ++queued_;
    done = std::make_shared<Done>(executor, 1);
    writer_->submit([this, line = std::move(line), skip, done] {
      auto result = write_line(std::string_view(line).substr(skip));
      {
        std::lock_guard lock(write_mutex_);
        --queued_;
      }
      done->try_send(boost::system::error_code{}, std::move(result));
    });
  }
  auto [ec, result] = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  co_return result;
}

std::shared_ptr<MessagePieces> StdioTransport::send_in_pieces() {
  auto pieces = std::make_shared<LinePieces>();
  std::lock_guard lock(write_mutex_);
  std::erase_if(open_pieces_, [](const auto& weak) { return weak.expired(); });
  open_pieces_.push_back(pieces);
  ++queued_;
  writer_->submit([this, pieces] {
    bool ok = true;
    while (auto piece = pieces->next())
      if (ok) ok = write_line(*piece).has_value();
    if (ok) (void)write_line("\n");
    std::lock_guard lock(write_mutex_);
    --queued_;
  });
  return pieces;
}

void StdioTransport::close() {
  closed_ = true;
  std::lock_guard lock(input_mutex_);
  if (input_) {
    boost::system::error_code ignored;
    input_->cancel(ignored);
  }
}

}  // namespace brindlex::mcp
