#include "ssh/remote_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "base/async_queue.hpp"
#include "base/utf8.hpp"
#include "base/platform.hpp"
#include "base/shell_escape.hpp"
#include "ssh/pool.hpp"

namespace brindlex {

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kMaxLanes = 4;
// Readers alive now, and whether one of them was a long stream: when the last goes after one,
// what their lanes held is given back to the system (after a short read it would only have to be
// taken again).
std::atomic<int> live_readers{0};
std::atomic<bool> streamed_long{false};

// The commands of one lane: its pieces one after another, each by a dd of its own (the host's
// shell counts the offsets, so a long stretch is a short text).
std::string lane_command(const std::string& path, std::uint64_t first, std::uint64_t end, std::uint64_t piece,
                         std::uint64_t stride) {
  const std::string dd = "dd status=none bs=64K iflag=skip_bytes,count_bytes";
  if (first + stride >= end)
    return fmt::format("{} skip={} count={} -- if={}", dd, first, std::min(piece, end - first), quote_word(path));
  return fmt::format(
      "f={}; o={}; while [ \"$o\" -lt {} ]; do n=$(({} - o)); [ \"$n\" -gt {} ] && n={}; {} skip=\"$o\" count=\"$n\" "
      "-- if=\"$f\" || exit; o=$((o + {})); done",
      quote_word(path), first, end, end, piece, piece, dd, stride);
}

}  // namespace

// One lane: its command's output, held until the reader takes it, and how the command ended.
struct RemoteFileReader::Lane final : OutputSink {
  std::mutex lock;
  std::condition_variable room;
  std::size_t held = 0;  // bytes in `chunks`
  bool left = false;     // the reader has gone
  std::function<void()> wake;
  std::optional<RemoteFailure> error;  // set before `chunks` closes
  AsyncQueue<std::string> chunks;
  std::string pending;  // the reader's: the rest of a chunk whose start went out
  // The first lane of a sized read: its output starts with the file's size on a line.
  bool sizing = false;
  std::string size_line;
  std::optional<std::uint64_t> size;

  bool take(std::string bytes) override {
    if (sizing) {
      const auto nl = bytes.find('\n');
      size_line.append(bytes, 0, std::min(nl, bytes.size()));
      if (nl == std::string::npos) return size_line.size() < 64;
      {
        std::lock_guard g(lock);
        sizing = false;
        const std::uint64_t n = std::strtoull(size_line.c_str(), nullptr, 10);
        if (!size_line.empty() && size_line.find_first_not_of("0123456789") == std::string::npos) size = n;
      }
      bytes.erase(0, nl + 1);
      if (bytes.empty()) return !gone();
    }
    {
      std::lock_guard g(lock);
      if (left) return false;
      held += bytes.size();
    }
    return chunks.push_now(std::move(bytes));
  }
  bool full() override {
    std::lock_guard g(lock);
    return held >= kLaneHolds;
  }
  bool wait_for_room(std::chrono::milliseconds bound) override {
    std::unique_lock g(lock);
    room.wait_for(g, bound, [&] { return left || held < kLaneHolds; });
    return !left;
  }
  bool gone() override {
    std::lock_guard g(lock);
    return left;
  }
  void set_wake(std::function<void()> w) override {
    std::lock_guard g(lock);
    wake = std::move(w);
  }

  // The reader takes `chunk` out of the hold, to pass on from `pending`.
  void take_out(std::string chunk) {
    {
      std::lock_guard g(lock);
      held -= std::min(held, chunk.size());
    }
    room.notify_all();
    pending = std::move(chunk);
  }
  void leave() {
    {
      std::lock_guard g(lock);
      left = true;
      // Under the lock: the command clears it before its session can go.
      if (wake) wake();
    }
    room.notify_all();
    chunks.close();
  }
  void end(std::optional<RemoteFailure> failure) {
    {
      std::lock_guard g(lock);
      error = std::move(failure);
    }
    chunks.close();
  }
  std::optional<RemoteFailure> failure() {
    std::lock_guard g(lock);
    return error;
  }
};

namespace {

// Runs `command` for `lane` on a pool thread; its output goes to the lane as it comes.
void start_lane(const SshTarget& target, std::shared_ptr<RemoteFileReader::Lane> lane, std::string command,
                bool spread) {
  if (auto refused = refusal_before_running(target, command)) {
    lane->end(std::move(*refused));
    return;
  }
  boost::asio::post(blocking_pool(), [target, lane, command = std::move(command), spread] {
    std::optional<RemoteFailure> failure;
    auto failed = [](SshFailureKind kind, std::string text) { return RemoteFailure{kind, std::move(text), {}}; };
    try {
      auto ran = ssh::exec_streamed(target, command, *lane, spread);
      if (!ran)
        failure = failed(ran.error().kind, "SSH error: " + ran.error().message);
      else if (ran->exit_status != 0)
        failure = failed(SshFailureKind::failed,
                         "SSH error: " + std::string(trim_unicode_space(clean_content(decode_text(ran->err, "utf-8")))));
    } catch (const std::exception& e) {
      failure = failed(SshFailureKind::failed, fmt::format("Task error: {}", e.what()));
    } catch (...) {
      failure = failed(SshFailureKind::failed, "Task error: unknown failure");
    }
    lane->end(std::move(failure));
  });
}

}  // namespace

std::shared_ptr<RemoteFileReader> RemoteFileReader::open(const SshTarget& target, std::string path,
                                                         std::uint64_t start, std::uint64_t count, bool tell_size) {
  std::shared_ptr<RemoteFileReader> reader(new RemoteFileReader());
  reader->count_ = reader->limit_ = count;
  if (count == 0) return reader;
  // A short stretch is one piece per lane, of at least 1 MiB; a long one goes in pieces dealt
  // in turn.
  const std::uint64_t lanes = std::clamp<std::uint64_t>(count / kMiB, 1, kMaxLanes);
  const bool long_stretch = count > lanes * kLongPiece;
  reader->piece_ = long_stretch ? kLongPiece : (count + lanes - 1) / lanes;
  if (long_stretch && !streamed_long.exchange(true)) platform::keep_memory_for_streams();
  const std::uint64_t end = start + count;
  for (std::uint64_t l = 0; l < lanes; ++l) {
    auto lane = std::make_shared<Lane>();
    reader->lanes_.push_back(lane);
    const std::uint64_t first = start + l * reader->piece_;
    std::string command = lane_command(path, first, end, reader->piece_, lanes * reader->piece_);
    if (l == 0 && tell_size) {
      // Before the first lane's reads, in the same command: a second command started beside it
      // costs more than the stat (measured for a 64 KiB read: 42 against 25 ms on loopback, 62
      // against 56 ms at a round trip of 40 ms).
      // BSD's stat where GNU's and BusyBox's are not; an empty line where neither can tell.
      const std::string q = quote_path(path);
      command = fmt::format("{{ stat -L -c %s -- {0} || stat -L -f %z -- {0} || echo; }} 2>/dev/null; {1}", q, command);
      lane->sizing = true;
    }
    // Lanes side by side want connections of their own; one alone takes any free channel rather
    // than wait for a new connection.
    start_lane(target, lane, std::move(command), lanes > 1);
  }
  return reader;
}

RemoteFileReader::RemoteFileReader() { ++live_readers; }

RemoteFileReader::~RemoteFileReader() {
  abandon();
  // The allocator keeps the memory a stream passes through (see limit_allocator_caches); once no
  // stream runs it goes back.
  if (--live_readers == 0 && streamed_long.exchange(false)) platform::give_back_free_memory();
}

std::size_t RemoteFileReader::held_bytes() const {
  std::size_t n = 0;
  for (const auto& lane : lanes_) {
    std::lock_guard g(lane->lock);
    n += lane->held;
  }
  return n;
}

bool RemoteFileReader::waiting_for_reader() const {
  bool any = false;
  for (const auto& lane : lanes_) {
    if (lane->chunks.closed()) continue;
    std::lock_guard g(lane->lock);
    if (lane->held < kLaneHolds) return false;
    any = true;
  }
  return any;
}

std::optional<std::uint64_t> RemoteFileReader::file_size() const {
  if (lanes_.empty()) return std::nullopt;
  Lane& first = *lanes_.front();
  std::lock_guard g(first.lock);
  return first.size;
}

void RemoteFileReader::pass_on_up_to(std::uint64_t n) { limit_ = std::min(n, count_); }

bool RemoteFileReader::more() const { return !ended_ && !abandoned_ && at_ < count_; }

bool RemoteFileReader::failed() const {
  return std::any_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane->failure().has_value(); });
}

void RemoteFileReader::abandon() {
  abandoned_ = true;
  if (all_passed_) return;
  for (auto& lane : lanes_) lane->leave();
}

Remote<std::optional<std::string>> RemoteFileReader::lane_ended(Lane& lane) {
  ended_ = true;
  if (auto failure = lane.failure()) return std::unexpected(std::move(*failure));
  // Ended without the bytes: the file ends here (or the reader was abandoned).
  return std::optional<std::string>{};
}

// Passes on the lane's pending bytes up to the end of the piece being read.
Remote<std::optional<std::string>> RemoteFileReader::cut(Lane& lane) {
  const std::uint64_t left_in_piece = piece_ - at_ % piece_;
  const std::uint64_t want = std::min(left_in_piece, limit_ - at_);
  std::string out;
  if (lane.pending.size() <= want) {
    out = std::move(lane.pending);
    lane.pending.clear();
  } else {
    std::string rest = lane.pending.substr(want);
    out = std::move(lane.pending);
    out.resize(want);
    lane.pending = std::move(rest);
  }
  at_ += out.size();
  if (at_ >= count_) all_passed_ = true;
  return std::optional<std::string>(std::move(out));
}

RemoteFileReader::Lane& RemoteFileReader::current_lane() { return *lanes_[(at_ / piece_) % lanes_.size()]; }

std::optional<Remote<std::optional<std::string>>> RemoteFileReader::try_next() {
  if (ended_ || abandoned_ || at_ >= limit_) return Remote<std::optional<std::string>>(std::optional<std::string>{});
  Lane& lane = current_lane();
  if (lane.pending.empty()) {
    auto got = lane.chunks.try_pop();
    if (!got) return std::nullopt;
    if (!*got) return lane_ended(lane);
    lane.take_out(std::move(**got));
  }
  return cut(lane);
}

boost::asio::awaitable<Remote<std::optional<std::string>>> RemoteFileReader::next() {
  for (;;) {
    if (auto ready = try_next()) co_return std::move(*ready);
    Lane& lane = current_lane();
    auto got = co_await lane.chunks.pop();
    if (abandoned_) co_return std::optional<std::string>{};
    if (!got) co_return lane_ended(lane);
    lane.take_out(std::move(*got));
  }
}

boost::asio::awaitable<Remote<std::string>> read_remote_whole(std::shared_ptr<RemoteFileReader> reader) {
  std::string all;
  for (;;) {
    auto piece = co_await reader->next();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    if (all.empty()) all = std::move(**piece);
    else all += **piece;
  }
}

}  // namespace brindlex
