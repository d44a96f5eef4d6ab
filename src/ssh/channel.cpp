#include "ssh/channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/utf8.hpp"
#include "base/kept_hook.hpp"
#include "base/log.hpp"
#include "ssh/destination.hpp"
#include "ssh/login.hpp"
#include "ssh/transport.hpp"
#include "ssh/methods.hpp"
#include "base/random.hpp"

namespace brindlex::ssh {

namespace {

constexpr std::string_view kLogTarget = "brindlex_desktop::ssh";

// As OpenSSH's ServerAliveInterval and ServerAliveCountMax: 15 s of silence brings a keep-alive
// that wants a reply, and three unanswered ones (45 s with nothing from the host) end the link.
std::atomic<long long> g_keepalive_ms{15'000};
std::atomic<int> g_keepalive_count{3};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::chrono::milliseconds stall_bound(const Session& session) {
  return std::chrono::milliseconds(session.keepalive_ms * std::max(session.keepalive_count, 1));
}
// libssh2 counts its keep-alive interval in whole seconds.
int keepalive_seconds(const Session& session) {
  return static_cast<int>(std::max<long long>(1, session.keepalive_ms / 1000));
}

std::atomic<long long> g_session_timeout_ms{30'000};
std::atomic<bool> g_session_watcher{true};
KeptHook<void(int)>& between_stream_reads() {
  static auto* hook = new KeptHook<void(int)>();
  return *hook;
}
// Calls started before the epoch was last raised are cancelled.
std::atomic<std::uint64_t> g_cancel_epoch{0};

// Every session alive, so that cancelling reaches commands on sessions the cache has dropped too.
struct LiveSessions {
  std::mutex lock;
  std::vector<Session*> all;
};
LiveSessions& live_sessions() {
  static LiveSessions* l = new LiveSessions();
  return *l;
}


void ensure_libssh2_init() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

// Every call started before the epoch was raised, or this thread's own call when its caller gave
// it up (a cancelled request: current_job_cancel).
bool cancelled(std::uint64_t epoch) {
  if (g_cancel_epoch.load() > epoch) return true;
  const auto& job = current_job_cancel();
  return job && job->cancelled();
}

}  // namespace

Session::Session() {
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  auto& l = live_sessions();
  std::lock_guard g(l.lock);
  l.all.push_back(this);
}

Session::~Session() {
  {
    auto& l = live_sessions();
    std::lock_guard g(l.lock);
    std::erase(l.all, this);
  }
  if (s != nullptr) {
    // Never wait long on a connection that may be dead. Closing the connection ends the
    // watcher's input, which ends the commands still running.
    libssh2_session_set_blocking(s, 1);
    libssh2_session_set_timeout(s, 1000);
    libssh2_session_disconnect(s, "closing");
    libssh2_session_free(s);
  }
  if (sock >= 0) ::close(sock);
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
}


void Session::wake_poller() {
  const char byte = 0;
  [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
}

void Session::wake_others() {
  if (polling) wake_poller();
  if (waiting > 0) {
    ++generation;
    changed.notify_all();
  }
}

std::uint64_t cancel_epoch() { return g_cancel_epoch.load(); }

void cancel_all() {
  ++g_cancel_epoch;
  // The epoch is raised first: a poller woken here, or starting later, sees it.
  auto& l = live_sessions();
  std::lock_guard g(l.lock);
  for (Session* s : l.all) s->wake_poller();
}

std::string stalled_text(const Session& session) {
  return fmt::format("the connection to the analysis machine stalled: nothing came back from it for {} s",
                     (stall_bound(session).count() + 999) / 1000);
}

void set_keepalive(std::chrono::milliseconds interval, int count_max) {
  g_keepalive_ms = std::max<long long>(interval.count(), 1);
  g_keepalive_count = std::max(count_max, 1);
}

void set_session_timeout(std::chrono::milliseconds timeout) { g_session_timeout_ms = timeout.count(); }
std::chrono::milliseconds session_timeout() { return std::chrono::milliseconds(g_session_timeout_ms.load()); }
void set_session_watcher(bool enabled) { g_session_watcher = enabled; }
void set_between_stream_reads(std::function<void(int)> hook) { between_stream_reads().set(std::move(hook)); }

namespace {

// What this thread's libssh2 calls took off any session's socket. Every call on a session holds
// its lock, so a command that took nothing since it last woke the others left no other command's
// data in libssh2's buffers: waking them then would only have them wake it back, round and round.
thread_local std::uint64_t t_received = 0;

// Wakes the others when this thread took bytes off the socket since `announced`.
void wake_others_if_taken(Session& session, std::uint64_t& announced) {
  if (t_received == announced) return;
  announced = t_received;
  session.wake_others();
}

ssize_t counting_recv(libssh2_socket_t sock, void* buffer, size_t length, int flags, void** abstract) {
  const ssize_t n = ::recv(sock, buffer, length, flags);
  if (n < 0) return -errno;  // as libssh2's own: EAGAIN is "would block"
  t_received += static_cast<std::uint64_t>(n);
  if (n > 0 && abstract != nullptr && *abstract != nullptr)
    static_cast<Session*>(*abstract)->last_heard.store(steady_ns(), std::memory_order_relaxed);
  return n;
}

// Whether the link has said nothing for the whole keep-alive bound (keep-alives that want a reply
// went out meanwhile): then it is given up, and its socket shut so that no call on it waits more.
bool check_stalled(Session& session) {
  if (session.stalled) return true;
  const auto silent = std::chrono::nanoseconds(steady_ns() - session.last_heard.load(std::memory_order_relaxed));
  if (silent < stall_bound(session)) return false;
  session.stalled = true;
  log::warn(kLogTarget, "the SSH connection stalled; it is given up",
            {{"silent_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count())}});
  ::shutdown(session.sock, SHUT_RDWR);
  return true;
}

// Milliseconds to poll: until the next keep-alive is due or the link would count as stalled.
int poll_bound(Session& session, int next_keepalive_sec) {
  const auto silent = std::chrono::nanoseconds(steady_ns() - session.last_heard.load(std::memory_order_relaxed));
  const long long to_stall =
      std::chrono::duration_cast<std::chrono::milliseconds>(stall_bound(session) - silent).count() + 1;
  const long long to_keepalive = next_keepalive_sec > 0 ? next_keepalive_sec * 1000LL : session.keepalive_ms;
  return static_cast<int>(std::clamp<long long>(std::min(to_stall, to_keepalive), 1, 60'000));
}

// The text of a failure on the session: the stall when that is what ended it.
std::string link_error(Session& session) {
  return session.stalled ? stalled_text(session) : session_error(session.s);
}

void advance_spare(Session& session);

// Waits, holding `lock` on entry and exit, until socket data may have come in for any channel of
// the session, another command took some into libssh2's buffers, or calls were cancelled (the
// wake pipe); at most until the next keep-alive is due. Returns an error text when the keep-alive
// or the poll fails.
std::string wait_for_data(Session& session, std::unique_lock<std::mutex>& lock, std::uint64_t epoch) {
  if (session.polling) {
    const auto seen = session.generation;
    ++session.waiting;
    // The poller wakes everyone when it returns; the bound only covers a wake-up lost to a race.
    session.changed.wait_for(lock, std::chrono::seconds(1),
                             [&] { return session.generation != seen || cancelled(epoch); });
    --session.waiting;
    return {};
  }
  // Checked with `polling` set: a cancel after this point finds the poller through the pipe.
  session.polling = true;
  if (cancelled(epoch)) {
    session.polling = false;
    return {};
  }
  if (check_stalled(session)) {
    session.polling = false;
    return stalled_text(session);
  }
  int next = 0;
  if (libssh2_keepalive_send(session.s, &next) != 0) {
    session.polling = false;
    return link_error(session);
  }
  int dirs = libssh2_session_block_directions(session.s);
  pollfd p[2] = {{session.sock, 0, 0}, {session.wake[0], POLLIN, 0}};
  if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) p[0].events |= POLLIN;
  if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) p[0].events |= POLLOUT;
  if (p[0].events == 0) p[0].events = POLLIN;
  lock.unlock();
  int rc = ::poll(p, 2, poll_bound(session, next));
  int err = errno;
  if (p[1].revents & POLLIN) {
    char drain[64];
    while (::read(session.wake[0], drain, sizeof drain) > 0) {
    }
  }
  lock.lock();
  session.polling = false;
  ++session.generation;
  session.changed.notify_all();
  if (rc < 0 && err != EINTR) return os_error(err);
  return {};
}

// Reads standard output and standard error to their ends. Both are drained as data comes, so
// a command that fills one stream while the other is being waited for cannot stall, and the wait
// has no time limit (libssh2's own blocking wait gives up after a keep-alive interval of silence).
// Nothing when both ended; else the stream that failed (lost), "Cancelled" or an overflow (failed).
std::optional<SshFailure> read_streams(Session& session, std::unique_lock<std::mutex>& lock, LIBSSH2_CHANNEL* ch,
                                       MarkedStream& out, MarkedStream& err, std::uint64_t epoch, OutputSink* sink,
                                       std::uint64_t& announced) {
  LIBSSH2_SESSION* s = session.s;
  bool done[2] = {false, false};
  MarkedStream* into[2] = {&out, &err};
  const MarkedStream::ReadFn reads[2] = {
      [ch](char* buf, std::size_t n) { return libssh2_channel_read_ex(ch, 0, buf, n); },
      [ch](char* buf, std::size_t n) { return libssh2_channel_read_ex(ch, SSH_EXTENDED_DATA_STDERR, buf, n); }};
  const char* names[2] = {"Read stdout error: ", "Read stderr error: "};
  unsigned long held_before = 0;
  bool ended_before = false;
  const SshFailure reader_gone{SshFailureKind::failed, "Cancelled: the reader of the output has gone"};
  // A streamed output goes on in pieces of about this much, or what has come when no more has.
  constexpr std::size_t kPassOn = 256u << 10;
  bool passed = false;
  auto pass_on = [&](std::size_t at_least) {
    // The first bytes go at once: the reader may answer with them while the rest comes.
    if (sink == nullptr || out.size() < (passed ? at_least : 1)) return true;
    std::string bytes = out.take_settled();
    if (bytes.empty()) return true;
    passed = true;
    return sink->take(std::move(bytes));
  };
  while (!done[0] || !done[1]) {
    if (cancelled(epoch)) return SshFailure{SshFailureKind::failed, "Cancelled"};
    if (sink != nullptr && sink->full()) {
      // The channel is left unread: its window closes and the host's writes wait.
      lock.unlock();
      const bool room = sink->wait_for_room(std::chrono::milliseconds(100));
      lock.lock();
      if (!room) return reader_gone;
      continue;
    }
    if (sink != nullptr && sink->gone()) return reader_gone;
    // The next command's shell starts while this one runs.
    advance_spare(session);
    bool progress = false;
    for (int i = 0; i < 2; ++i) {
      if (done[i]) continue;
      if (i == 1 && !done[0]) {
        if (auto hook = between_stream_reads().get()) (*hook)(session.sock);
      }
      for (;;) {
        if (i == 0 && sink != nullptr && sink->full()) break;
        ssize_t n = into[i]->read(reads[i]);
        if (into[i]->overflow())
          return SshFailure{SshFailureKind::failed, names[i] + std::string("more output than the buffer holds")};
        if (i == 0 && !pass_on(n > 0 ? kPassOn : 1)) return reader_gone;
        if (n > 0) {
          progress = true;
        } else if (n == 0) {
          if (libssh2_channel_eof(ch)) done[i] = true;
          break;
        } else if (n == LIBSSH2_ERROR_EAGAIN) {
          break;
        } else {
          return SshFailure{SshFailureKind::lost, session.stalled ? stalled_text(session) : names[i] + session_error(s)};
        }
      }
    }
    // Reading took in whatever the socket held, for every channel.
    wake_others_if_taken(session, announced);
    if (progress || (done[0] && done[1]) || (sink != nullptr && sink->full())) continue;
    // Each read takes in what the socket holds for both streams: what the second read took in for
    // the first stream, or the end of the output, is already here, and no more may come to wake
    // the wait. Data held that no read takes (the same amount twice) is left to the wait, as is an
    // end a read could not act on (the window's widening waits to be sent, say).
    unsigned long held = 0;
    libssh2_channel_window_read_ex(ch, &held, nullptr);
    const bool ended = libssh2_channel_eof(ch) == 1;
    const bool came = (ended && !ended_before) || (held > 0 && held != held_before);
    ended_before = ended;
    held_before = held;
    if (came) continue;
    if (auto failed = wait_for_data(session, lock, epoch); !failed.empty())
      return SshFailure{SshFailureKind::lost, session.stalled ? failed : names[done[0] ? 1 : 0] + failed};
  }
  return {};
}

// Runs `fn` (a libssh2 call on the session or a channel) in blocking mode, bounded by `timeout_ms`
// (0: no bound beyond the keep-alive), and puts the session back into non-blocking mode. What it
// read from the socket may be another command's: they are woken.
template <class F>
auto blocking_call(Session& session, long timeout_ms, F fn) {
  LIBSSH2_SESSION* s = session.s;
  libssh2_session_set_blocking(s, 1);
  libssh2_session_set_timeout(s, timeout_ms);
  auto result = fn();
  libssh2_session_set_timeout(s, 0);
  libssh2_session_set_blocking(s, 0);
  session.wake_others();
  return result;
}

// Runs `fn`, a libssh2 call on the session or a channel, in non-blocking mode until it no longer
// would block, holding the session's lock throughout as a blocking call would. Meanwhile the
// socket is polled with keep-alives going out, so that a slow but live link waits as long as it
// takes and a silent one ends the call once it has stalled (as the call's failure: a null
// channel or LIBSSH2_ERROR_TIMEOUT). What it read may be another command's: they are woken.
template <class F>
auto held_call(Session& session, F fn) {
  LIBSSH2_SESSION* s = session.s;
  for (;;) {
    auto rc = fn();
    bool again = false;
    if constexpr (std::is_pointer_v<decltype(rc)>) {
      again = rc == nullptr && libssh2_session_last_errno(s) == LIBSSH2_ERROR_EAGAIN;
    } else {
      again = rc == LIBSSH2_ERROR_EAGAIN;
    }
    if (again && check_stalled(session)) {
      if constexpr (std::is_pointer_v<decltype(rc)>) rc = nullptr;
      else rc = LIBSSH2_ERROR_TIMEOUT;
      again = false;
    }
    if (!again) {
      session.wake_others();
      return rc;
    }
    const int dirs = libssh2_session_block_directions(s);
    int next = 0;
    // Not while a packet is half sent: the transport takes no other until it has gone.
    if (!(dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND)) libssh2_keepalive_send(s, &next);
    pollfd p{session.sock, 0, 0};
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    const int bound = poll_bound(session, next);
    // Nothing to wait for that libssh2 names: look again soon, as its own blocking wait does.
    if (p.events == 0) p.events = POLLIN;
    ::poll(&p, 1, dirs == 0 ? std::min(bound, 1000) : bound);
  }
}

// connection). Only while no command runs: the end of its input ends what is registered.
void stop_watcher(Session& session) {
  LIBSSH2_CHANNEL* gone = std::exchange(session.watch, nullptr);
  session.watch_dir.clear();
  if (gone != nullptr) blocking_call(session, 2000, [&] { return libssh2_channel_free(gone); });
}

bool refused(LIBSSH2_SESSION* s) { return libssh2_session_last_errno(s) == LIBSSH2_ERROR_CHANNEL_FAILURE; }

// Runs `fn`, a request whose answer is not waited for, until all of it has been sent: the
// transport takes no other packet while one is half sent, and the next call may be another
// command's. The answer is picked up by calling `fn` again later.
template <class F>
auto without_waiting(Session& session, F fn) {
  auto rc = fn();
  for (int tries = 0; tries < 50 && (libssh2_session_block_directions(session.s) & LIBSSH2_SESSION_BLOCK_OUTBOUND);
       ++tries) {
    if constexpr (std::is_pointer_v<decltype(rc)>) {
      if (rc != nullptr || libssh2_session_last_errno(session.s) != LIBSSH2_ERROR_EAGAIN) break;
    } else {
      if (rc != LIBSSH2_ERROR_EAGAIN) break;
    }
    pollfd p{session.sock, POLLOUT, 0};
    ::poll(&p, 1, 100);
    rc = fn();
  }
  return rc;
}

// A channel's receive window: what the host may send ahead of the reads, twice libssh2's default
// (one stream moves a window per round trip). Larger windows move more at a distance but halve
// what one stream moves on a near link (measured: 16 MiB, 75 against 185 MiB/s on loopback), as
// libssh2 then holds and walks that much more per read.
constexpr unsigned int kWindow = 4u << 20;
LIBSSH2_CHANNEL* open_channel(LIBSSH2_SESSION* s) {
  return libssh2_channel_open_ex(s, "session", sizeof "session" - 1, kWindow, LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr,
                                 0);
}

int request_exec(LIBSSH2_CHANNEL* ch, const std::string& line) {
  return libssh2_channel_process_startup(ch, "exec", 4, line.data(), static_cast<unsigned int>(line.size()));
}

// Spare shells kept at once: a spare takes two round trips to take input (its channel's open,
// then its exec request, before which the server's window for it is closed).
constexpr std::size_t kSpares = 2;

// Frees the spare at `i`.
void drop_spare(Session& session, std::size_t i) {
  LIBSSH2_CHANNEL* gone = session.spare_shells[i].ch;
  session.spare_shells.erase(session.spare_shells.begin() + static_cast<std::ptrdiff_t>(i));
  blocking_call(session, 2000, [&] { return libssh2_channel_free(gone); });
}

// The server allows no more channels: commands go without spares, on the channels open now and
// the spares left. When only the watcher's is, it makes way for them.
void no_more_spares(Session& session, bool full) {
  session.spares = false;
  if (full) {
    const int held = session.open_commands + static_cast<int>(session.spare_shells.size());
    session.capacity = std::max(held, 1);
    if (held == 0) stop_watcher(session);
  }
}

// Moves the spares' start on as far as it goes without waiting (the session is non-blocking),
// opening another while fewer than kSpares are there (libssh2 opens one channel at a time).
void advance_spare(Session& session) {
  LIBSSH2_SESSION* s = session.s;
  for (;;) {
    if (!session.spare_opening) {
      if (session.watch == nullptr || !session.spares || session.spare_shells.size() >= kSpares) break;
      session.spare_opening = true;
    }
    LIBSSH2_CHANNEL* ch = without_waiting(session, [&] { return open_channel(s); });
    if (ch == nullptr) {
      if (libssh2_session_last_errno(s) == LIBSSH2_ERROR_EAGAIN) break;
      session.spare_opening = false;
      no_more_spares(session, refused(s));
      break;
    }
    session.spare_opening = false;
    session.spare_shells.push_back({ch, true});
  }
  for (std::size_t i = 0; i < session.spare_shells.size();) {
    auto& spare = session.spare_shells[i];
    const int rc =
        spare.exec_pending ? without_waiting(session, [&] { return request_exec(spare.ch, session.spare_line); }) : 0;
    if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) {
      drop_spare(session, i);
      no_more_spares(session, false);
      continue;
    }
    spare.exec_pending = rc == LIBSSH2_ERROR_EAGAIN;
    ++i;
  }
}

// Starts spares for the next commands while the session has fewer than it keeps (and may have).
void start_spare(Session& session) {
  if (session.watch == nullptr || !session.spares) return;
  if (session.spare_line.empty()) session.spare_line = exec_line(Wrap::registered, session.watch_dir);
  advance_spare(session);
}

// A channel for a command, which found no spare. A refusal (the connection holds no more
// channels) takes the watcher's when no command runs; else the command waits for one of those
// running (`full`), and the session carries no more than those from now on.
LIBSSH2_CHANNEL* open_command_channel(Session& session, bool& full) {
  LIBSSH2_SESSION* s = session.s;
  full = false;
  // A channel closed just now may not be given back by the server yet.
  constexpr int kRefusalsWithNoneOpen = 5;
  for (int none_open = 0;;) {
    LIBSSH2_CHANNEL* ch = held_call(session, [&] { return open_channel(s); });
    if (ch != nullptr || !refused(s)) return ch;
    if (session.open_commands > 0) {
      session.capacity = session.open_commands;
      full = true;
      return nullptr;
    } else if (session.watch != nullptr) {
      stop_watcher(session);
      session.capacity = 1;
    } else if (++none_open < kRefusalsWithNoneOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * none_open));
    } else {
      return nullptr;
    }
  }
}

// The folder the watcher made, if its first line names one plainly (it goes into command lines).
std::optional<std::string> watcher_folder(std::string_view line) {
  if (line.size() < 2 || line.front() != '/') return std::nullopt;
  for (char c : line)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
      return std::nullopt;
  return std::string(line);
}

// Starts the watcher on a session still in blocking mode (bounded by the session timeout).
// Without one (no mktemp or mkfifo on the host) each command brings its own watcher instead.
void start_watcher(Session& session) {
  LIBSSH2_SESSION* s = session.s;
  LIBSSH2_CHANNEL* ch = open_channel(s);
  if (ch == nullptr) return;
  const std::string line = exec_line(Wrap::eval);
  const auto text = command_input(session.token, "0", watcher_text(), false);
  MarkedStream first(session.token);
  const MarkedStream::ReadFn read = [ch](char* buf, std::size_t n) { return libssh2_channel_read_ex(ch, 0, buf, n); };
  if (text && libssh2_channel_exec(ch, line.c_str()) == 0 &&
      libssh2_channel_write(ch, text->data(), text->size()) == static_cast<ssize_t>(text->size())) {
    while (first.text().find('\n') == std::string::npos && first.end() == End::none && first.size() < 4096)
      if (first.read(read) <= 0) break;
  }
  const auto nl = first.text().find('\n');
  auto dir = nl == std::string::npos ? std::nullopt : watcher_folder(std::string_view(first.text()).substr(0, nl));
  if (!dir) {
    log::warn(kLogTarget, "the session watcher did not start; each command watches itself",
              {{"output", (first.started() ? first.text() : first.before()).substr(0, 200)}});
    libssh2_channel_free(ch);
    return;
  }
  session.watch = ch;
  session.watch_dir = std::move(*dir);
}

// What a login shell printed when it could not run the exec line, for the error text: its last
// lines (a complaint comes last), without any that echo the exec line itself, which a shell that
// is no POSIX shell may print back (it is the program's, not the user's).
std::string did_not_run_cause(std::string_view printed) {
  constexpr std::size_t kLines = 5, kBytes = 500;
  std::vector<std::string> kept;
  bool echoed = false;
  while (!printed.empty()) {
    const auto nl = std::min(printed.find('\n'), printed.size());
    std::string line = decode_text(std::string(printed.substr(0, nl)), "utf-8");
    printed.remove_prefix(std::min(nl + 1, printed.size()));
    for (char& c : line)
      if (c == '\r' || c == '\t') c = ' ';
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    if (line.find("_bT") != std::string::npos || line.find("_bE") != std::string::npos ||
        line.find("exec /bin/sh") != std::string::npos || line.find("set +x;") != std::string::npos) {
      echoed = true;
      continue;
    }
    kept.push_back(std::move(line));
  }
  if (kept.size() > kLines) kept.erase(kept.begin(), kept.end() - kLines);
  std::string text;
  for (const auto& line : kept) text += (text.empty() ? "" : " ") + line;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.size() > kBytes) {
    std::size_t cut = text.size() - kBytes;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text = "..." + text.substr(cut);
  }
  if (text.empty()) return echoed ? "it printed back only the command it was given" : "it printed nothing";
  return text;
}

}  // namespace

Result<std::shared_ptr<Session>> open_session(const SshTarget& target, const std::vector<Destination>& chain,
                                              bool& refused) {
  refused = false;
  ensure_libssh2_init();
  if (chain.empty()) {
    refused = true;
    return fail("no destination");
  }
  auto transport = open_transport(chain, refused);
  if (!transport) return fail(transport.error());
  auto session = std::make_shared<Session>();  // owns the socket from here on
  session->sock = transport->fd;
  session->carrier = std::move(transport->carrier);
  if (session->wake[0] < 0) return fail("SSH session error: " + os_error(errno));

  // The session is its socket's reader's abstract: what comes in marks the link as heard from.
  session->s = libssh2_session_init_ex(nullptr, nullptr, nullptr, session.get());
  session->last_heard = steady_ns();
  // The user's ServerAliveInterval for this host, with its ServerAliveCountMax, where set; as for
  // OpenSSH, the count alone (`ssh -G` always prints one) changes nothing.
  const Destination& dest = chain.back();
  const bool configured = dest.server_alive_interval_s > 0;
  session->keepalive_ms = configured ? dest.server_alive_interval_s * 1000LL : g_keepalive_ms.load();
  session->keepalive_count =
      configured && dest.server_alive_count_max > 0 ? dest.server_alive_count_max : g_keepalive_count.load();
  if (session->s == nullptr) return fail("SSH session error: [Session(-6)] Unable to allocate a session");
  LIBSSH2_SESSION* s = session->s;
  libssh2_session_callback_set2(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<libssh2_cb_generic*>(&counting_recv));
  libssh2_session_set_blocking(s, 1);
  // Bounds handshake and authentication: a host that accepts TCP and then stalls must not hold
  // the session cache forever. Commands run without a limit afterwards.
  libssh2_session_set_timeout(s, static_cast<long>(g_session_timeout_ms.load()));
  if (auto in = login(s, session->sock, chain.back(), &target.auth, refused); !in) return fail(in.error());
  session->token = random_token();
  if (g_session_watcher) start_watcher(*session);

  libssh2_keepalive_config(s, 1, keepalive_seconds(*session));
  libssh2_session_set_timeout(s, 0);
  // Between calls the session never blocks: several commands share it.
  libssh2_session_set_blocking(s, 0);
  start_spare(*session);
  return session;
}

std::expected<Ended, ChannelFailure> run_on(Session& session, std::string_view command, std::string_view input,
                                             std::uint64_t epoch, MarkedStream& out, OutputSink* sink) {
  auto never_ran = [](std::string message, bool retry) {
    return std::unexpected(ChannelFailure{{SshFailureKind::never_ran, std::move(message)}, retry});
  };
  // A call given up by its caller wakes its own wait, wherever on the session it waits.
  struct Wake {
    std::shared_ptr<JobCancel> job;
    std::size_t id = 0;
    ~Wake() {
      if (job) job->forget(id);
    }
  } wake{current_job_cancel()};
  if (wake.job)
    wake.id = wake.job->on_cancel([&session] {
      session.wake_poller();
      session.changed.notify_all();
    });
  std::unique_lock lock(session.lock);
  // Whatever this command's calls take off the socket from here on is handed to the others.
  std::uint64_t announced = t_received;
  LIBSSH2_SESSION* s = session.s;
  // Given up while it waited for the session: it never starts.
  if (cancelled(epoch)) return std::unexpected(ChannelFailure{{SshFailureKind::failed, "Cancelled"}});
  // A link given up for silence carries nothing more; the command goes to another.
  if (session.stalled) return never_ran(stalled_text(session), true);
  // Silence counts while the host owes an answer: a session idle in the pool heard nothing as it
  // was asked nothing (keep-alives go out only while a command waits), so the count starts afresh
  // with its next command.
  if (session.open_commands == 0) session.last_heard.store(steady_ns(), std::memory_order_relaxed);
  // A watcher that has ended (its output closed) guards nothing: this session is done with.
  if (session.watch != nullptr && libssh2_channel_eof(session.watch))
    return never_ran("Channel error: the session's watcher has ended", true);
  // Spares that have ended (their input closed, say) are dropped.
  LIBSSH2_CHANNEL* ch = nullptr;
  for (std::size_t i = 0; i < session.spare_shells.size();)
    if (libssh2_channel_eof(session.spare_shells[i].ch)) drop_spare(session, i);
    else ++i;
  out.reset(session.token);
  advance_spare(session);
  // With no spare left, a spare's channel being opened is this command's: the open under way is
  // finished first, as libssh2 opens one channel of a session at a time.
  if (session.spare_shells.empty() && session.spare_opening) {
    session.spare_opening = false;
    if (LIBSSH2_CHANNEL* opened = held_call(session, [&] { return open_channel(s); }))
      session.spare_shells.push_back({opened, true});
    else
      session.spares = false;
  }
  const bool on_spare = !session.spare_shells.empty();
  // The exec request may still wait for its answer: the text goes out without waiting for it.
  bool exec_pending = false;
  std::string line;
  if (on_spare) {
    // The oldest: the one most likely to take input at once.
    const Session::Spare spare = session.spare_shells.front();
    session.spare_shells.erase(session.spare_shells.begin());
    ch = spare.ch;
    line = session.spare_line;
    if (spare.exec_pending) {
      // Sent now if it was not yet; either way the text follows it.
      const int rc = without_waiting(session, [&] { return request_exec(ch, line); });
      exec_pending = rc == LIBSSH2_ERROR_EAGAIN;
      if (rc != 0 && !exec_pending) {
        blocking_call(session, 2000, [&] { return libssh2_channel_free(ch); });
        return never_ran("Exec error: " + link_error(session), false);
      }
    }
  } else {
    bool full = false;
    ch = open_command_channel(session, full);
    if (full) {
      ChannelFailure busy{{SshFailureKind::never_ran, "Channel error: " + link_error(session)}, true, true};
      return std::unexpected(std::move(busy));
    }
  }
  if (ch == nullptr) return never_ran("Channel error: " + link_error(session), true);
  ++session.open_commands;
  // Known only now: opening the channel may have ended the session's watcher.
  const bool watched = session.watch == nullptr;
  const bool has_input = !input.empty();
  // A watched command's input passes through a shell variable, which cannot hold a NUL: such
  // input goes as Base64, decoded on the host in front of the command.
  std::string encoded_input, decoding_command;
  if (watched && input.find('\0') != std::string_view::npos) {
    encoded_input = base64_encode(input);
    decoding_command = fmt::format("base64 -d | {{\n{}\n}}", command);
    input = encoded_input;
    command = decoding_command;
  }
  const std::uint64_t tag = ++session.next_tag;
  // Freed while the lock is held; a channel whose command still runs (cancelled, failed) has its
  // command ended first: by the session's watcher, or by closing the channel (its own watcher).
  bool running = true;
  auto free_channel = [&] {
    if (running && !watched) {
      const std::string request = fmt::format("{}\n", tag);
      blocking_call(session, 2000, [&] { return libssh2_channel_write(session.watch, request.data(), request.size()); });
    }
    blocking_call(session, 2000, [&] { return libssh2_channel_free(ch); });
    --session.open_commands;
  };
  struct Guard {
    std::function<void()> fn;
    ~Guard() {
      if (fn) fn();
    }
  } guard{free_channel}, sink_guard{nullptr};

  // The command's text follows the exec line on the channel's input, after the header.
  const std::string word = watched ? watched_word(session.token, input) : fmt::format("{}{}", tag, has_input ? "i" : "");
  const auto text = command_input(session.token, word, command, !watched && !has_input);
  if (!text) return never_ran("Exec error: the command's text holds the session's token", false);
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = held_call(session, [&] { return libssh2_channel_write(ch, bytes.data(), bytes.size()); });
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!on_spare) {
    line = watched ? exec_line(Wrap::watched) : exec_line(Wrap::registered, session.watch_dir);
    const int rc = without_waiting(session, [&] { return request_exec(ch, line); });
    exec_pending = rc == LIBSSH2_ERROR_EAGAIN;
    if (rc != 0 && !exec_pending) return never_ran("Exec error: " + link_error(session), false);
  }
  // Until the whole text has gone the shell runs nothing: a connection lost by then (a spare of a
  // session the server has dropped) is tried again like a channel that cannot be opened.
  if (!write_all(*text)) return never_ran("Channel error: " + link_error(session), true);
  auto lost = [&](std::string message) {
    return std::unexpected(ChannelFailure{{SshFailureKind::lost, std::move(message)}});
  };
  if (!write_all(input)) return lost("Write stdin error: " + link_error(session));
  // A watched command's input is followed by the token; its channel's input stays open: its end
  // is what ends the command. Every other command's input ends here.
  if (watched && has_input && !write_all(session.token)) return lost("Write stdin error: " + link_error(session));
  if (!watched && held_call(session, [&] { return libssh2_channel_send_eof(ch); }) != 0)
    return lost("Write stdin error: " + link_error(session));
  // A refused exec request ran nothing: what was written went nowhere.
  if (exec_pending && held_call(session, [&] { return request_exec(ch, line); }) != 0)
    return never_ran("Exec error: " + link_error(session), false);
  // The next command's shell starts while this one runs.
  start_spare(session);

  MarkedStream err(session.token);
  if (sink != nullptr) {
    sink->set_wake([&session] { session.wake_poller(); });
    sink_guard.fn = [sink] { sink->set_wake(nullptr); };
  }
  if (auto failed = read_streams(session, lock, ch, out, err, epoch, sink, announced))
    return std::unexpected(ChannelFailure{std::move(*failed)});
  // Both streams have ended; the channel's close follows the shell's exit. A command that closed
  // its streams and runs on is still ended when cancelled.
  int closed;
  while ((closed = libssh2_channel_wait_closed(ch)) == LIBSSH2_ERROR_EAGAIN) {
    // What it read may be another command's.
    wake_others_if_taken(session, announced);
    if (cancelled(epoch) || (sink != nullptr && sink->gone()))
      return std::unexpected(ChannelFailure{{SshFailureKind::failed, "Cancelled"}});
    if (auto failed = wait_for_data(session, lock, epoch); !failed.empty()) return lost("Read stdout error: " + failed);
  }
  running = closed != 0;
  guard.fn = nullptr;
  free_channel();
  lock.unlock();
  // Without the start mark the POSIX shell never started: the login shell did not run the line.
  // What standard error held before its own mark is the start-up's, unless the mark never came.
  if (!out.started()) {
    auto refusal = ChannelFailure{
        {SshFailureKind::refused,
         "Exec error: the login shell did not run the command: " +
             did_not_run_cause(err.before().empty() ? out.before() : err.before()) +
             " (the account needs a POSIX shell, such as sh, as its login shell, and no ForceCommand in its place)"}};
    return std::unexpected(std::move(refusal));
  }
  switch (out.end()) {
    case End::ran: break;
    case End::no_watcher: return never_ran("Channel error: the session's watcher has gone", true);
    case End::no_text: {
      auto refusal = ChannelFailure{
          {SshFailureKind::refused,
           "Exec error: the command's text never reached its shell whole: the host runs commands with their input "
           "closed or cut short (a ForceCommand that reads it, or gives it /dev/null), so no command can be sent"}};
      return std::unexpected(std::move(refusal));
    }
    case End::none:
      return std::unexpected(ChannelFailure{
          {SshFailureKind::failed,
           "Remote error: the command did not complete: its shell on the host ended before reporting how it ended"}});
  }
  Ended result;
  result.exit_status = out.status();
  // Standard error without its start mark (a start-up file sent it elsewhere) is kept whole.
  result.err = err.started() ? std::move(err.text()) : err.before();
  return result;
}

}  // namespace brindlex::ssh
