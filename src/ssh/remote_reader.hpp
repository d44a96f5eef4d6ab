#pragma once
// A stretch of a file on the analysis machine, passed on in order as it comes. One SSH channel
// moves a window per round trip and one session's cipher runs on one thread, so the stretch is
// cut into pieces dealt in turn to up to four lanes, each one command on a connection of its own
// (where the pool has them) that reads its pieces one after another: no round trip is paid
// between pieces, and no thread per piece. Each lane holds a bounded amount; a reader that does
// not keep up leaves the channels unread, and the host waits.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/target.hpp"
#include "ssh/failure.hpp"

namespace brindlex {

class RemoteFileReader {
 public:
  // A lane's piece in a long stretch, and what a lane holds that the reader has not taken: one
  // whole piece, so that a lane reads its next piece while the reader takes the others'. Past the
  // hold the channel is not read, and what the host sends ahead waits in its window, outside this
  // process. Measured through four lanes on loopback, 256 MiB: 2 MiB pieces and holds 420-470
  // MiB/s, 4 MiB 470-500, 6 MiB 550-600 (a dd start per piece, and a lane idle once its one
  // piece is held); a hold of 2 MiB for 6 MiB pieces 450-530. A 256 MiB download then grows the
  // viewer by 28-31 MB, against 20 with 2 MiB.
  static constexpr std::uint64_t kLongPiece = 6u << 20;
  static constexpr std::size_t kLaneHolds = kLongPiece;

  // Starts reading `count` bytes of `path` from `start`; with `tell_size`, the host also says how
  // large the file is now (file_size()).
  static std::shared_ptr<RemoteFileReader> open(const SshTarget& target, std::string path, std::uint64_t start,
                                                std::uint64_t count, bool tell_size = false);
  ~RemoteFileReader();
  RemoteFileReader(const RemoteFileReader&) = delete;
  RemoteFileReader& operator=(const RemoteFileReader&) = delete;

  // The next bytes in order; none once all came, or where the file ends before (or after
  // abandon()). Errors: "SSH error: {}" with the command's failure (its kind kept) or what the
  // host said (a missing or unreadable file: kind failed). Calls one at a time.
  boost::asio::awaitable<Remote<std::optional<std::string>>> next();
  // next()'s answer when it is here without waiting; none when next() would wait.
  std::optional<Remote<std::optional<std::string>>> try_next();
  // The file's size as the host saw it when the read began: known once next() has answered,
  // none without `tell_size` or where the host could not tell.
  std::optional<std::uint64_t> file_size() const;
  // next() passes on no more than the first `n` bytes of the stretch (all of it at first): at the
  // limit it answers none, and the lanes read on ahead within their bound. A higher limit lets
  // it go on.
  void pass_on_up_to(std::uint64_t n);
  // Bytes passed on so far; whether they reach the limit; whether the stretch holds more to pass
  // on (not ended, failed or abandoned).
  std::uint64_t passed() const { return at_; }
  bool at_limit() const { return at_ >= limit_; }
  bool more() const;
  // Whether a lane's command has failed (what it read before may still be passed on).
  bool failed() const;
  // What the lanes hold that next() has not passed on yet, and whether every lane still reading
  // waits for next() to take some (the host's reads then wait too).
  std::size_t held_bytes() const;
  bool waiting_for_reader() const;
  // Ends the lanes' commands on the host and gives back what they hold, unless all was passed on
  // already (their commands then end by themselves). Thread-safe.
  void abandon();

  struct Lane;

 private:
  RemoteFileReader();
  // The lane whose piece is passed on now.
  Lane& current_lane();
  Remote<std::optional<std::string>> lane_ended(Lane& lane);
  Remote<std::optional<std::string>> cut(Lane& lane);

  std::vector<std::shared_ptr<Lane>> lanes_;
  std::uint64_t piece_ = 0;  // bytes per piece; piece q goes to lane q % lanes
  std::uint64_t count_ = 0;
  std::uint64_t limit_ = 0;  // bytes next() may pass on
  std::uint64_t at_ = 0;     // bytes passed on
  bool ended_ = false;
  std::atomic<bool> all_passed_{false};
  std::atomic<bool> abandoned_{false};
};

// All of what a RemoteFileReader passes on, as one text.
boost::asio::awaitable<Remote<std::string>> read_remote_whole(std::shared_ptr<RemoteFileReader> reader);

}  // namespace brindlex
