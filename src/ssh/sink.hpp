#pragma once
// Where a streamed command's standard output goes as it comes. The reader holds it back: while
// the reader is full the channel is not read, so the host's writes wait on the channel's window
// and nothing piles up on this side.
#include <chrono>
#include <functional>
#include <string>

namespace brindlex {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // The next bytes, in order. False when the reader has gone: the command is then ended.
  virtual bool take(std::string bytes) = 0;
  // Whether the reader holds all it will for now.
  virtual bool full() = 0;
  // Blocks the command's thread (which holds nothing of the session then) until the reader is
  // not full, or for at most `bound` (so that the command can see a cancel); false when the
  // reader has gone.
  virtual bool wait_for_room(std::chrono::milliseconds bound) = 0;
  virtual bool gone() = 0;
  // Called by the reader going away, so that a wait for the host's data ends; set while the
  // command runs, null after.
  virtual void set_wake(std::function<void()> wake) = 0;
};

}  // namespace brindlex
