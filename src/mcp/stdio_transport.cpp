#include "mcp/stdio_transport.hpp"

#include <cerrno>
#include <cstring>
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

StdioTransport::StdioTransport(int in_fd, int out_fd, size_t max_line)
    : in_fd_(in_fd), out_fd_(out_fd), splitter_(max_line) {}

StdioTransport::~StdioTransport() {
  // Let the writes already queued finish before the descriptors go.
  writer_.reset();
  reader_.reset();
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
    char buf[64 * 1024];
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return splitter_.rest();
    }
    splitter_.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

boost::asio::awaitable<std::optional<Message>> StdioTransport::receive() {
  while (!closed_) {
    auto line = co_await reader_->run([this] { return read_line(); });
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

Result<void> StdioTransport::write_line(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(out_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

boost::asio::awaitable<Result<void>> StdioTransport::send(nlohmann::ordered_json message) {
  std::string line = serialize(message);
  line += '\n';
  // A named job: g++ 12 destroys a capturing lambda temporary inside co_await twice.
  auto job = [this, line = std::move(line)] { return write_line(line); };
  auto written = co_await writer_->run(std::move(job));
  co_return written;
}

void StdioTransport::close() { closed_ = true; }

}  // namespace brindlex::mcp
