/*
 * Carries TCP connections between a local listener and a local target, holding the bytes for a set
 * time on the way. One acceptor thread pairs each accepted client with a new connection to the
 * target, and each pair gets a thread of its own that runs one poll loop over both sockets. In
 * that loop fill() stamps what it reads with a due time and flush() sends what has come due, for
 * each direction separately. stop() makes a shared eventfd readable, which wakes the acceptor and
 * the connection threads alike, and joins them before the descriptors they use are closed.
 */
#include "support/latency_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindlex::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 256 * 1024;

// Reads errno, so nothing that may change it can come between the failed call and this one.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("latency relay: " + what + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// With Nagle's algorithm on, small writes could wait for an acknowledgement and add time beyond
// the configured delay.
void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a connection: what was read from `from` and is not yet written to `to`.
struct Direction {
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    std::size_t written = 0;
  };
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  // Bytes in `queue` not yet sent, the written part of the front chunk excluded.
  std::size_t queued = 0;
  std::optional<Clock::time_point> eof_due;  // set once `from` has ended
  bool shut = false;                         // the end passed on to `to`
  std::atomic<Clock::rep>* delivered = nullptr;  // when bytes last went to `to`, if it is watched

  void note_delivered() {
    if (delivered != nullptr) delivered->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  bool finished() const { return shut; }
  // The limit is checked before a read, not within it: with a limit of 64 MiB and one byte less
  // queued, a read of up to kReadSize still goes ahead.
  bool may_read(std::size_t limit) const { return !eof_due && queued < limit; }
  // Whether the front chunk is due but `to` would block.
  bool wants_write(Clock::time_point now) const { return !queue.empty() && queue.front().due <= now; }
  // The next time something becomes due, if it is not already.
  std::optional<Clock::time_point> next_due() const {
    // Every chunk of a direction gets the same delay on a steady clock, so the front one is due
    // first and the end of the stream is never due before it.
    if (!queue.empty()) return queue.front().due;
    if (eof_due && !shut) return eof_due;
    return std::nullopt;
  }

  // Writes whatever is due; false on an error of `to`.
  bool flush(Clock::time_point now) {
    while (!queue.empty() && queue.front().due <= now) {
      auto& c = queue.front();
      const ssize_t n = ::send(to, c.bytes.data() + c.written, c.bytes.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (n > 0) note_delivered();
      c.written += std::size_t(n);
      queued -= std::size_t(n);
      // A short send keeps the chunk at the front: if 600 of 1000 bytes are taken, `written`
      // becomes 600, `queued` drops by 600 and the next flush resumes at byte 600.
      if (c.written < c.bytes.size()) return true;
      queue.pop_front();
    }
    // The half-close waits for an empty queue, as nothing can be sent after SHUT_WR.
    if (queue.empty() && eof_due && *eof_due <= now && !shut) {
      ::shutdown(to, SHUT_WR);
      shut = true;
    }
    return true;
  }

  // Reads what `from` has; false on an error.
  bool fill(Clock::time_point now, std::chrono::microseconds delay, std::vector<char>& buffer) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) {
      // This also turns may_read() off; a socket at its end stays readable and would otherwise
      // wake the loop without pause.
      eof_due = now + delay;
      return true;
    }
    Chunk c{now + delay, {}, 0};
    std::size_t start = 0;
    // An empty queue is required too, or these bytes would overtake older ones still waiting.
    if (delay.count() == 0 && queue.empty()) {
      // Nothing to wait for: pass it straight on, queueing only what `to` does not take now.
      const ssize_t sent = ::send(to, buffer.data(), std::size_t(n), MSG_NOSIGNAL);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (sent > 0) note_delivered();
      // If 400 of 1000 bytes are taken, the other 600 are queued below, due at once; if the socket
      // would block, all 1000 are.
      start = sent > 0 ? std::size_t(sent) : 0;
      if (start == std::size_t(n)) return true;
    }
    c.bytes.assign(buffer.data() + start, buffer.data() + n);
    queued += c.bytes.size();
    queue.push_back(std::move(c));
    return true;
  }
};

}  // namespace

struct LatencyRelay::Connection {
  int client = -1, server = -1;
  std::atomic<bool> done{false};
  std::atomic<bool> stalled{false};
  // Clock ticks of the last delivery, 0 until there is one; written by the connection's thread and
  // read by last_delivered_to_client().
  std::atomic<Clock::rep> to_client{0};
  std::thread thread;

  // The join comes first, so the thread never touches a closed descriptor or one reused for
  // something else.
  ~Connection() {
    if (thread.joinable()) thread.join();
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  void run(int stop_fd, std::chrono::microseconds delay, std::size_t limit) {
    Direction up, down;
    up.from = down.to = client;
    up.to = down.from = server;
    down.delivered = &to_client;
    std::vector<char> buffer(kReadSize);
    bool ok = true;
    while (ok && !(up.finished() && down.finished())) {
      if (stalled) {
        // Nothing read or written from here on: the sockets stay open and their buffers fill.
        pollfd stop{stop_fd, POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
        }
        break;
      }
      auto now = Clock::now();
      ok = up.flush(now) && down.flush(now);
      if (!ok || (up.finished() && down.finished())) break;

      pollfd fds[3] = {{stop_fd, POLLIN, 0}, {client, 0, 0}, {server, 0, 0}};
      // Each socket is the source of one direction and the destination of the other, so both
      // directions add their events to the same entry.
      auto want = [&](Direction& d) {
        pollfd& in = d.from == client ? fds[1] : fds[2];
        pollfd& out = d.to == client ? fds[1] : fds[2];
        if (d.may_read(limit)) in.events |= POLLIN;
        // POLLOUT is asked for only once a chunk is due: a socket with buffer space is writable at
        // once, and the loop would spin through the delay.
        if (d.wants_write(now)) out.events |= POLLOUT;
      };
      want(up);
      want(down);
      // A socket closed both ways reports POLLHUP whatever is asked: leave it out while nothing is.
      for (int i = 1; i < 3; ++i)
        if (fds[i].events == 0) fds[i].fd = -1;
      std::optional<Clock::time_point> wake;
      // Takes the earlier due time of the two directions. One already past is left to POLLOUT,
      // since it would make the timeout zero or negative.
      for (const Direction* d : {&up, &down})
        if (auto due = d->next_due(); due && *due > now) wake = wake ? std::min(*wake, *due) : *due;
      timespec ts{};
      if (wake) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - now).count();
        // 1.5 s is 1,500,000,000 ns, which gives tv_sec 1 and tv_nsec 500,000,000.
        ts.tv_sec = ns / 1'000'000'000;
        ts.tv_nsec = ns % 1'000'000'000;
      }
      if (::ppoll(fds, 3, wake ? &ts : nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      // A stall may have been set during the wait; going back to the top keeps anything more from
      // being read.
      if (stalled) continue;
      now = Clock::now();
      for (Direction* d : {&up, &down}) {
        const pollfd& in = d->from == client ? fds[1] : fds[2];
        if ((in.revents & (POLLIN | POLLHUP | POLLERR)) && d->may_read(limit)) ok = ok && d->fill(now, delay, buffer);
      }
      // A peer that reset the connection ends both directions.
      if ((fds[1].revents | fds[2].revents) & POLLERR) ok = false;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    // Set last, as reap_finished() may destroy the connection from here on, and its join then has
    // almost nothing to wait for.
    done = true;
  }
};

LatencyRelay::LatencyRelay() = default;
LatencyRelay::~LatencyRelay() { stop(); }

std::uint16_t LatencyRelay::start(std::uint16_t target_port, std::chrono::microseconds one_way) {
  return start(target_port, one_way, Options{});
}

std::uint16_t LatencyRelay::start(std::uint16_t target_port, std::chrono::microseconds one_way, Options options) {
  stop();
  target_port_ = target_port;
  one_way_ = one_way;
  options_ = options;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(options.listen_port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    // close() may change errno, which fail() reports.
    const int e = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    errno = e;
    fail("cannot listen on port " + std::to_string(options.listen_port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With listen_port 0 the system chose the port, so it is read back from the socket.
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) fail("eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
  return port_;
}

void LatencyRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Finished connections are dropped when a new client arrives, so their sockets don't pile up
    // during a long run.
    reap_finished();
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      // The client sees its connection end, as it would had the target refused it.
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    for (int fd : {client, server}) {
      // Only now, after connect(), which has to block until the target answers.
      set_nonblocking(fd);
      no_delay(fd);
    }
    // Taken after the connect, so a slow target doesn't hold up stall(), and kept until the thread
    // is started.
    std::lock_guard guard(lock_);
    auto& c = connections_.emplace_back(std::make_unique<Connection>());
    c->client = client;
    c->server = server;
    // The raw pointer stays valid: the list owns the object through a unique_ptr, and its
    // destructor joins this thread.
    c->thread = std::thread([conn = c.get(), stop = stop_fd_, delay = one_way_, limit = options_.max_queued] {
      conn->run(stop, delay, limit);
    });
  }
}

void LatencyRelay::reap_finished() {
  std::lock_guard guard(lock_);
  connections_.remove_if([](const std::unique_ptr<Connection>& c) { return c->done.load(); });
}

std::chrono::steady_clock::time_point LatencyRelay::last_delivered_to_client() {
  std::lock_guard g(lock_);
  Clock::rep latest = 0;
  for (auto& c : connections_) latest = std::max(latest, c->to_client.load(std::memory_order_relaxed));
  // The clock's epoch when no listed connection has delivered anything.
  return Clock::time_point(Clock::duration(latest));
}

void LatencyRelay::stall() {
  std::lock_guard guard(lock_);
  for (auto& c : connections_) c->stalled = true;
}

void LatencyRelay::stop() {
  // listen_fd_ doubles as the running flag, so a second stop(), or one before any start(), does
  // nothing.
  if (listen_fd_ < 0) return;
  // No thread reads the eventfd, so this one write keeps it readable for all of them.
  const std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only when its counter would overflow: it is readable already.
  }
  // With the acceptor gone no connection can be added, so the list is cleared without the lock.
  if (acceptor_.joinable()) acceptor_.join();
  connections_.clear();  // each joins its thread and closes its sockets
  ::close(listen_fd_);
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  port_ = 0;
}

}  // namespace brindlex::test
