#include "ssh/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libssh2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ssh/login.hpp"

extern char** environ;

namespace brindlex::ssh {

namespace {

constexpr int kKeepaliveSec = 30;

// The hops up to chain[upto], as the pool names a chain.
std::string hop_key(const std::vector<Destination>& chain, std::size_t upto) {
  return chain_key(std::span(chain).first(upto + 1));
}

// The user's ProxyCommand, run by /bin/sh with one end of a socket pair as its input and output.
struct ProxyProcess {
  pid_t pid = -1;
  ~ProxyProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

Result<Transport> start_proxy_command(const std::string& command) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(os_error(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 0);
  posix_spawn_file_actions_adddup2(&fa, pair[1], 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  auto proc = std::make_shared<ProxyProcess>();
  const int rc = ::posix_spawn(&proc->pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    proc->pid = -1;
    return fail(fmt::format("ProxyCommand could not be started: {}", std::strerror(rc)));
  }
  return Transport{pair[0], proc};
}

// One jump host's session, carrying the streams to the hosts behind it on direct-tcpip channels,
// each bridged to a socket pair by one thread that owns every libssh2 call on the session.
class HopLink {
 public:
  static Result<std::shared_ptr<HopLink>> open(const std::vector<Destination>& chain, std::size_t index,
                                               bool& permanent);
  ~HopLink();
  // The jump host's connection failed: new streams go through a new one.
  bool dead() const { return dead_; }
  Result<Transport> tunnel(const std::string& host, std::uint16_t port, const std::shared_ptr<HopLink>& self);

 private:
  struct Tunnel {
    LIBSSH2_CHANNEL* ch = nullptr;
    int fd = -1;
    std::string to_fd, to_ch;  // bytes waiting for the socket pair and for the channel
    bool fd_eof = false, ch_eof = false;
  };
  void run();
  bool pump(Tunnel& t);

  LIBSSH2_SESSION* s_ = nullptr;
  Transport below_;
  int wake_[2] = {-1, -1};
  std::mutex lock_;
  std::vector<Tunnel> tunnels_;
  bool stop_ = false;
  int keepalive_sec_ = kKeepaliveSec;
  std::atomic<bool> dead_{false};
  std::thread thread_;
};

std::mutex& links_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<std::string, std::weak_ptr<HopLink>>& links() {
  static auto* m = new std::map<std::string, std::weak_ptr<HopLink>>();
  return *m;
}

Result<Transport> transport_to(const std::vector<Destination>& chain, std::size_t index, bool& permanent);

Result<std::shared_ptr<HopLink>> HopLink::open(const std::vector<Destination>& chain, std::size_t index,
                                               bool& permanent) {
  auto below = transport_to(chain, index, permanent);
  if (!below) return fail(below.error());
  auto link = std::shared_ptr<HopLink>(new HopLink());
  link->below_ = std::move(*below);
  if (::pipe2(link->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error(errno));
  link->s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (link->s_ == nullptr) return fail("SSH session error: Unable to allocate a session");
  libssh2_session_set_blocking(link->s_, 1);
  libssh2_session_set_timeout(link->s_, 30'000);
  const Destination& hop = chain[index];
  if (auto in = login(link->s_, link->below_.fd, hop, nullptr, permanent); !in)
    return fail(fmt::format("jump host {}: {}", hop.name, in.error()));
  // The hop's own ServerAliveInterval where its configuration sets one.
  link->keepalive_sec_ = hop.server_alive_interval_s > 0 ? hop.server_alive_interval_s : kKeepaliveSec;
  libssh2_keepalive_config(link->s_, 1, static_cast<unsigned>(link->keepalive_sec_));
  libssh2_session_set_timeout(link->s_, 0);
  return link;
}

HopLink::~HopLink() {
  if (thread_.joinable()) {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    const char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (auto& t : tunnels_) {
    if (t.ch != nullptr) libssh2_channel_free(t.ch);
    if (t.fd >= 0) ::close(t.fd);
  }
  if (s_ != nullptr) {
    libssh2_session_set_blocking(s_, 1);
    libssh2_session_set_timeout(s_, 1000);
    libssh2_session_disconnect(s_, "closing");
    libssh2_session_free(s_);
  }
  if (below_.fd >= 0) ::close(below_.fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

Result<Transport> HopLink::tunnel(const std::string& host, std::uint16_t port, const std::shared_ptr<HopLink>& self) {
  std::unique_lock g(lock_);
  // The bridge thread lets go of the session while it waits; opening the channel blocks it only
  // for the round trip this takes.
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  libssh2_session_set_blocking(s_, 1);
  libssh2_session_set_timeout(s_, 30'000);
  LIBSSH2_CHANNEL* ch = libssh2_channel_direct_tcpip_ex(s_, host.c_str(), port, "127.0.0.1", 22);
  std::string error;
  if (ch == nullptr) {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(s_, &msg, &len, 0);
    error = msg != nullptr ? std::string(msg, static_cast<std::size_t>(len)) : "channel refused";
  }
  libssh2_session_set_timeout(s_, 0);
  libssh2_session_set_blocking(s_, 0);
  if (ch == nullptr) {
    // A session that no longer answers takes no new streams.
    if (libssh2_session_last_errno(s_) == LIBSSH2_ERROR_SOCKET_DISCONNECT ||
        libssh2_session_last_errno(s_) == LIBSSH2_ERROR_SOCKET_RECV ||
        libssh2_session_last_errno(s_) == LIBSSH2_ERROR_SOCKET_SEND || libssh2_session_last_errno(s_) == LIBSSH2_ERROR_TIMEOUT)
      dead_ = true;
    return fail(fmt::format("the jump host could not reach {} port {}: {}", host, port, error));
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    libssh2_channel_free(ch);
    return fail(os_error(errno));
  }
  ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  Tunnel t;
  t.ch = ch;
  t.fd = pair[1];
  tunnels_.push_back(std::move(t));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  return Transport{pair[0], self};
}

// Moves what can move without waiting; false once the tunnel is done with.
bool HopLink::pump(Tunnel& t) {
  char buf[32768];
  for (bool moved = true; moved;) {
    moved = false;
    if (t.to_fd.empty() && !t.ch_eof) {
      const ssize_t n = libssh2_channel_read(t.ch, buf, sizeof buf);
      if (n > 0) t.to_fd.assign(buf, static_cast<std::size_t>(n)), moved = true;
      else if (n == 0 && libssh2_channel_eof(t.ch)) t.ch_eof = true;
      else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) t.ch_eof = true;
    }
    if (!t.to_fd.empty()) {
      const ssize_t n = ::send(t.fd, t.to_fd.data(), t.to_fd.size(), MSG_NOSIGNAL);
      if (n > 0) t.to_fd.erase(0, static_cast<std::size_t>(n)), moved = true;
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    if (t.to_ch.empty() && !t.fd_eof) {
      const ssize_t n = ::recv(t.fd, buf, sizeof buf, 0);
      if (n > 0) t.to_ch.assign(buf, static_cast<std::size_t>(n)), moved = true;
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) t.fd_eof = true;
    }
    if (!t.to_ch.empty()) {
      const ssize_t n = libssh2_channel_write(t.ch, t.to_ch.data(), t.to_ch.size());
      if (n > 0) t.to_ch.erase(0, static_cast<std::size_t>(n)), moved = true;
      else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) return false;
    }
  }
  // The session above closed its socket (what it sent last need not reach the host: a hang-up
  // that keeps being reported must not spin this loop), or the far end closed and all was handed
  // over.
  if (t.fd_eof) return false;
  if (t.ch_eof && t.to_fd.empty()) return false;
  return true;
}

void HopLink::run() {
  std::unique_lock g(lock_);
  while (!stop_) {
    for (std::size_t i = 0; i < tunnels_.size();) {
      if (pump(tunnels_[i])) {
        ++i;
        continue;
      }
      // Freeing sends the channel's close: briefly blocking, so that it is not left half done.
      libssh2_session_set_blocking(s_, 1);
      libssh2_session_set_timeout(s_, 2000);
      libssh2_channel_free(tunnels_[i].ch);
      libssh2_session_set_timeout(s_, 0);
      libssh2_session_set_blocking(s_, 0);
      ::shutdown(tunnels_[i].fd, SHUT_RDWR);
      ::close(tunnels_[i].fd);
      tunnels_.erase(tunnels_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    int next = 0;
    if (dead_ || (libssh2_keepalive_send(s_, &next) != 0 && libssh2_session_last_errno(s_) != LIBSSH2_ERROR_EAGAIN)) {
      // The jump host is gone: every stream through it ends.
      dead_ = true;
      for (auto& t : tunnels_) ::shutdown(t.fd, SHUT_RDWR);
    }
    std::vector<pollfd> p;
    bool can_take = false;
    for (const auto& t : tunnels_) can_take = can_take || t.to_fd.empty();
    const int dirs = libssh2_session_block_directions(s_);
    short events = 0;
    // Socket data is read only while a tunnel can take it, so a full one (or none) cannot spin
    // this loop.
    if (can_take) events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    // A dead connection keeps reporting its hang-up: it is not watched any more.
    p.push_back({dead_ ? -1 : below_.fd, events, 0});
    p.push_back({wake_[0], POLLIN, 0});
    for (const auto& t : tunnels_) {
      short ev = 0;
      if (t.to_ch.empty() && !t.fd_eof) ev |= POLLIN;
      if (!t.to_fd.empty()) ev |= POLLOUT;
      p.push_back({t.fd, ev, 0});
    }
    g.unlock();
    ::poll(p.data(), p.size(), next > 0 ? next * 1000 : keepalive_sec_ * 1000);
    if (p[0].revents & (POLLHUP | POLLERR)) dead_ = true;
    if (p[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    g.lock();
  }
}

Result<std::shared_ptr<HopLink>> shared_link(const std::vector<Destination>& chain, std::size_t index,
                                             bool& permanent) {
  const std::string key = hop_key(chain, index);
  {
    std::lock_guard g(links_lock());
    if (auto it = links().find(key); it != links().end())
      if (auto live = it->second.lock(); live && !live->dead()) return live;
  }
  auto link = HopLink::open(chain, index, permanent);
  if (!link) return link;
  std::lock_guard g(links_lock());
  // Another stream may have opened one meanwhile: both work, the newer is shared from now on.
  links()[key] = *link;
  return link;
}

// The stream to chain[index]: through chain[index - 1]'s link, or its own ProxyCommand or TCP.
Result<Transport> transport_to(const std::vector<Destination>& chain, std::size_t index, bool& permanent) {
  permanent = false;
  const Destination& d = chain[index];
  if (index > 0) {
    auto link = shared_link(chain, index - 1, permanent);
    if (!link) return fail(link.error());
    return (*link)->tunnel(d.host, d.port, *link);
  }
  if (!d.proxy_command.empty()) return start_proxy_command(d.proxy_command);
  auto fd = connect_tcp(d.host, d.port, permanent, d.connect_timeout_s);
  if (!fd) return fail(fd.error());
  return Transport{*fd, nullptr};
}

}  // namespace

Result<Transport> open_transport(const std::vector<Destination>& chain, bool& permanent) {
  if (chain.empty()) return fail("no destination");
  return transport_to(chain, chain.size() - 1, permanent);
}

}  // namespace brindlex::ssh
