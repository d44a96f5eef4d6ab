#pragma once
// The channel engine: one authenticated libssh2 session in non-blocking mode carrying several
// commands at once, each on a channel of its own, beside the session's watcher on the host and a
// spare shell started ahead of the next command.
#include <libssh2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/destination.hpp"
#include "ssh/target.hpp"
#include "base/result.hpp"
#include "ssh/failure.hpp"
#include "ssh/protocol.hpp"
#include "ssh/sink.hpp"

namespace brindlex::ssh {

// Commands on one connection at a time (with the watcher and two spares: OpenSSH's default
// MaxSessions of 10).
constexpr int kChannelsPerSession = 7;

// One open, authenticated session on its socket, carrying up to kChannelsPerSession commands at
// once, each on its own channel, beside the session's watcher. Every libssh2 call on it or its
// channels holds `lock`; between calls the session is in non-blocking mode. One waiting command
// at a time polls the socket and the wake pipe (`polling`); the others wait on `changed`. Whoever
// takes socket data into libssh2's buffers, where it waits for the channel it belongs to, wakes
// them all (wake_others), so no command sleeps while its data has already come. The last
// reference frees the session and closes the connection.
struct Session {
  LIBSSH2_SESSION* s = nullptr;
  int sock = -1;
  int wake[2] = {-1, -1};  // a byte written to wake[1] ends the poller's wait
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  bool polling = false;
  int waiting = 0;  // threads waiting on `changed`
  int channels = 0;  // commands on it; guarded by the pool's lock
  // Commands it may carry at once: lowered to what the server allowed when it refused a channel
  // (its MaxSessions, less the watcher's channel). Read under the pool's lock, written under `lock`.
  std::atomic<int> capacity{kChannelsPerSession};
  int open_commands = 0;  // command channels open now; guarded by `lock`
  // The watcher's channel and folder on the host; null and empty when it could not be started,
  // and then each command brings a watcher of its own.
  LIBSSH2_CHANNEL* watch = nullptr;
  std::string watch_dir;
  std::uint64_t next_tag = 0;
  // Shells started ahead of the next commands, each waiting for its text on its channel's input,
  // oldest first. A shell is started without waiting: `spare_opening` while a channel is being
  // opened (one at a time), then its exec request (`spare_line`) goes out; until the server has
  // confirmed it (`exec_pending`), its channel takes no input, so a command that takes such a
  // spare sends its text when the server lets it. Two are kept, so that commands one after
  // another each find one whose exec was confirmed: a spare needs two round trips from its start.
  // `spares` turns off for good when one cannot be opened.
  struct Spare {
    LIBSSH2_CHANNEL* ch = nullptr;
    bool exec_pending = true;
  };
  std::vector<Spare> spare_shells;
  bool spare_opening = false;
  std::string spare_line;
  bool spares = true;
  // Random per session: the marks the channels' shells print around a command carry it, and it
  // ends a command's text on the channel's input. It goes only on the channels' input, never in
  // an exec line, which every account on the host can read.
  std::string token;
  // When a byte last came in (steady clock, ns), and whether the link has been given up for
  // silence past the keep-alive bound: then its socket is shut and every call on it fails.
  std::atomic<std::int64_t> last_heard{0};
  std::atomic<bool> stalled{false};
  // Its keep-alive: after `keepalive_ms` of silence one that wants a reply goes out, and
  // `keepalive_count` of them unanswered end the link (the configuration's ServerAlive*, or the
  // program's own).
  long long keepalive_ms = 15'000;
  int keepalive_count = 3;
  // What carries the socket's stream (a jump host's session, a proxy command); null for TCP.
  // Released after the socket is closed.
  std::shared_ptr<void> carrier;

  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Ends the poller's wait (the byte is read back by the poller).
  void wake_poller();
  // After libssh2 calls that may have read the socket: the data may be another command's.
  void wake_others();
};

// Opens, authenticates and sets up a session to chain.back() (resolved from `target`, whose
// login it uses). `refused`: failed in a way that trying again cannot change.
Result<std::shared_ptr<Session>> open_session(const SshTarget& target, const std::vector<Destination>& chain,
                                              bool& refused);

// A command's failure as the engine saw it.
struct ChannelFailure {
  SshFailure failure;
  bool retry = false;  // nothing ran, and another attempt may get through
  // The connection holds no more channels: the command waits for a free one, here or elsewhere.
  bool full = false;
};

// How a command ended; its standard output is in the caller's stream.
struct Ended {
  std::string err;
  std::int32_t exit_status = 0;
};

// Runs one command on the session; its standard output goes to `out`, and on from there to `sink`
// as it comes when one is given. Cancelled when the cancel epoch passes `epoch`, or the sink's
// reader goes away.
std::expected<Ended, ChannelFailure> run_on(Session& session, std::string_view command, std::string_view input,
                                             std::uint64_t epoch, MarkedStream& out, OutputSink* sink = nullptr);

// Cancelling: calls started before the epoch was last raised end with "Cancelled".
std::uint64_t cancel_epoch();
// Raises the epoch and wakes every session's poller.
void cancel_all();

// What a command on a connection that went silent past its keep-alive bound fails with.
std::string stalled_text(const Session& session);
// Keep-alives that want a reply go out after `interval` of silence; a connection that has sent
// nothing for `interval` * `count_max` (no reply to as many keep-alives) has stalled. For
// sessions opened later whose configuration sets no ServerAliveInterval / ServerAliveCountMax.
void set_keepalive(std::chrono::milliseconds interval, int count_max);

void set_session_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds session_timeout();
void set_session_watcher(bool enabled);
void set_between_stream_reads(std::function<void(int socket)> hook);

}  // namespace brindlex::ssh
