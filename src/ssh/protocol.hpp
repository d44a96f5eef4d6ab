#pragma once
// The remote shell protocol of every channel: the exec line that starts a POSIX shell whatever the
// account's login shell, the input that carries the session's token and the command's text to it,
// and the reader of what it prints: the start mark (what came before it is the start-up files'
// output), the command's own bytes, and the end mark with the command's exit status (what follows
// it is a wrapper's). The marks carry the token, which is never in a command line on the host.
// The scripts are the shell files of ssh/scripts, built in.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brindlex::ssh {

// What runs after the boot script has read the command's text.
enum class Wrap {
  eval,        // the text itself, unguarded (the session's watcher)
  registered,  // registered with the session's watcher at `watch_dir`
  watched,     // with a watcher of its own, on the channel's input
};

// The script of the channel's shell as one line (no line break, single quote, backslash or
// exclamation mark), with the session's watcher folder filled in. It holds no secret: command
// lines are there for every account on the host to read.
std::string channel_script(Wrap wrap, std::string_view watch_dir = {});
// The exec request: `shell` (/bin/sh) runs channel_script.
std::string exec_line(Wrap wrap, std::string_view watch_dir = {}, std::string_view shell = "/bin/sh");
// The watcher's own text, sent as a command's.
std::string watcher_text();

// What the channel's input carries before the command's own input: the session's token, the
// header with `word` and the text. `to_end`: the client closes the input after it (no input
// follows), so a long text may go as bytes read to the end, at the speed of one read; otherwise it
// goes as lines. Fails only for a text that holds the token where it must go as lines.
std::optional<std::string> command_input(std::string_view token, std::string_view word, std::string_view text,
                                         bool to_end);
// Watched commands' input goes with the token after it, and the word gives the length of both.
std::string watched_word(std::string_view token, std::string_view input);

// How the shell said the command ended, from the end mark.
enum class End {
  none,       // no end mark (yet): the command did not complete
  ran,        // the command ran; `status` is its exit status
  no_text,    // its text never came whole: nothing ran
  no_watcher, // the session's watcher has gone: nothing ran
};

// One stream of a channel. Reads go into a text that grows, or into a buffer of the caller's;
// everything up to the start mark is kept aside (`before`, bounded), the command's bytes are the
// body, and the end mark ends it: what follows is read and dropped.
class MarkedStream {
 public:
  // Reads up to `n` bytes into `buf`: libssh2_channel_read_ex, or a pipe's read in tests.
  using ReadFn = std::function<ssize_t(char* buf, std::size_t n)>;

  explicit MarkedStream(std::string_view token = {});
  // Bytes go into `place`; more than it holds is an overflow.
  void into(std::span<char> place);
  // Back to nothing read, with this token.
  void reset(std::string_view token);

  // One read; its result as the read function's (>0 bytes taken, 0 nothing now, <0 error).
  ssize_t read(const ReadFn& fn);

  // The channel's shell started: its start mark came, or its mark that no token came (then
  // end() is no_text).
  bool started() const { return phase_ != Phase::before; }
  End end() const { return end_; }
  int status() const { return status_; }
  bool overflow() const { return overflow_; }
  // The body: its size, and the text when reading into one.
  std::size_t size() const { return size_; }
  // Takes the start of the text that can no longer be part of the end mark (all of it once the
  // mark has come), so that a body can be passed on as it comes; size() counts what is left.
  std::string take_settled();
  std::string& text() { return text_; }
  // What came before the start mark: all of it up to 2000 bytes, then its start.
  const std::string& before() const { return before_; }

 private:
  enum class Phase { before, body, mark, after };
  ssize_t read_before(const ReadFn& fn);
  ssize_t read_body(const ReadFn& fn);
  ssize_t read_mark(const ReadFn& fn);
  void append_body(std::string_view bytes);
  void scan();
  void take_mark(std::string_view rest);

  std::string token_;
  std::string start_;  // token + "^\n"
  std::string end_mark_;  // token + "~"
  Phase phase_ = Phase::before;
  End end_ = End::none;
  int status_ = 0;
  bool in_place_ = false;
  bool overflow_ = false;
  std::span<char> place_;
  std::string text_;
  std::string spill_;  // in place: bytes past the buffer's end that may be the end mark
  std::size_t size_ = 0;
  std::size_t scanned_ = 0;  // body bytes known to hold no end mark start
  std::string before_;
  std::string mark_;
};

}  // namespace brindlex::ssh
