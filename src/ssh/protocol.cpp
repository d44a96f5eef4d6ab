#include "ssh/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/embedded.hpp"

namespace brindlex {
namespace embedded {
EmbeddedSet ssh_scripts();
}

namespace ssh {

namespace {

std::string_view script_file(std::string_view name) {
  auto file = find_embedded(embedded::ssh_scripts(), name);
  if (!file) throw std::logic_error("missing built-in script " + std::string(name));
  return *file;
}

// The file's lines without comments, blank lines or indentation, joined by `glue`.
std::string joined(std::string_view file, std::string_view glue) {
  std::string out;
  while (!file.empty()) {
    const auto nl = std::min(file.find('\n'), file.size());
    std::string_view line = file.substr(0, nl);
    file.remove_prefix(std::min(nl + 1, file.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!out.empty()) out += glue;
    out += line;
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool holds_line(std::string_view text, std::string_view line) {
  for (auto at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const bool ends = at + line.size() == text.size() || text[at + line.size()] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

// Texts up to this size go as lines, read by shell builtins: no process is started for them. The
// shell's read takes a byte per call (measured in dash: about 1.4 us a byte, against about 2 ms
// for cat whatever the size), so longer ones go as bytes when no input follows.
constexpr std::size_t kMaxLinesText = 1024;
// What the channel's shell marks its end with when no token came on its input. It stands in the
// exec line, so it ends only what came before a start mark: nothing ran.
constexpr std::string_view kNoTokenWord = "brindlex-no-token";
constexpr std::string_view kNoTokenMark = "brindlex-no-token~ni\n";
// What came before the start mark is kept up to this much, for an error message.
constexpr std::size_t kKeptBefore = 2000;
// An end mark's tail ("r255\n") is at most this long.
constexpr std::size_t kMaxMarkTail = 24;
constexpr std::size_t kMinRead = 32 * 1024, kMaxRead = 1024 * 1024;
// What a streamed output gathers between hand-overs: the 256 KiB it is passed on at, and the read
// that takes it there.
constexpr std::size_t kSettledRoom = 512 * 1024;

}  // namespace

std::string channel_script(Wrap wrap, std::string_view watch_dir) {
  std::string script = joined(script_file("boot.sh"), " ");
  replace_all(script, "@W@", kNoTokenWord);
  script += ' ';
  switch (wrap) {
    case Wrap::eval: script += "eval \"$_bc\""; break;
    case Wrap::registered: {
      std::string part = joined(script_file("registered.sh"), " ");
      replace_all(part, "@D@", watch_dir);
      script += part;
      break;
    }
    case Wrap::watched: script += joined(script_file("watched.sh"), " "); break;
  }
  return script;
}

std::string exec_line(Wrap wrap, std::string_view watch_dir, std::string_view shell) {
  return "exec " + std::string(shell) + " -c '" + channel_script(wrap, watch_dir) + "'";
}

std::string watcher_text() { return joined(script_file("watcher.sh"), "\n"); }

std::optional<std::string> command_input(std::string_view token, std::string_view word, std::string_view text,
                                         bool to_end) {
  const bool as_lines = (text.size() <= kMaxLinesText || !to_end) && !holds_line(text, token);
  if (!as_lines && !to_end) return std::nullopt;
  std::string out;
  out.reserve(2 * token.size() + word.size() + text.size() + 6);
  out.append(token).append("\n").append(word);
  if (as_lines)
    out.append(" 0\n").append(text).append("\n").append(token).append("\n");
  else
    out.append(" b\n").append(text).append(token);
  return out;
}

std::string watched_word(std::string_view token, std::string_view input) {
  return input.empty() ? "0" : std::to_string(input.size() + token.size());
}

// ---- reading --------------------------------------------------------------------------------

MarkedStream::MarkedStream(std::string_view token) { reset(token); }

void MarkedStream::into(std::span<char> place) {
  in_place_ = true;
  place_ = place;
}

void MarkedStream::reset(std::string_view token) {
  token_ = token;
  start_ = token_ + "^\n";
  end_mark_ = token_ + "~";
  phase_ = Phase::before;
  end_ = End::none;
  status_ = 0;
  overflow_ = false;
  text_.clear();
  spill_.clear();
  size_ = 0;
  scanned_ = 0;
  before_.clear();
  mark_.clear();
}

ssize_t MarkedStream::read(const ReadFn& fn) {
  switch (phase_) {
    case Phase::before: return read_before(fn);
    case Phase::body: return read_body(fn);
    case Phase::mark: return read_mark(fn);
    case Phase::after: break;
  }
  char scratch[16 * 1024];
  return fn(scratch, sizeof scratch);
}

ssize_t MarkedStream::read_before(const ReadFn& fn) {
  char buf[16 * 1024];
  const ssize_t n = fn(buf, sizeof buf);
  if (n <= 0) return n;
  const std::size_t kept = before_.size();
  before_.append(buf, static_cast<std::size_t>(n));
  const std::size_t tail = std::max(start_.size(), kNoTokenMark.size());
  const std::size_t from = kept >= tail ? kept - tail + 1 : 0;
  const auto at = before_.find(start_, from);
  if (const auto none = before_.find(kNoTokenMark, from); none < at) {
    // The shell started but its input held no token: it read no text either.
    before_.resize(std::min(none, kKeptBefore));
    phase_ = Phase::after;
    end_ = End::no_text;
    return n;
  }
  if (at == std::string::npos) {
    // Bounded: the start for the message, the end for a mark split between reads.
    if (before_.size() > 2 * kKeptBefore + tail) before_.erase(kKeptBefore, before_.size() - kKeptBefore - tail);
    return n;
  }
  const std::string rest = before_.substr(at + start_.size());
  before_.resize(std::min(at, kKeptBefore));
  phase_ = Phase::body;
  append_body(rest);
  return n;
}

// Bytes that came with the start mark, or past the caller's buffer.
void MarkedStream::append_body(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!in_place_) {
    text_.append(bytes);
    size_ = text_.size();
  } else {
    const std::size_t fits = std::min(bytes.size(), place_.size() - size_);
    std::copy_n(bytes.data(), fits, place_.data() + size_);
    size_ += fits;
    spill_.append(bytes.substr(fits));
  }
  scan();
}

ssize_t MarkedStream::read_body(const ReadFn& fn) {
  ssize_t n = 0;
  if (!in_place_) {
    // Straight into the text, larger reads as it grows: nothing is copied twice. A read is at
    // most 1 MiB (libssh2 widens the window by what was read), so what the host sends ahead
    // stays bounded.
    const std::size_t want = std::clamp(size_, kMinRead, kMaxRead);
    text_.resize_and_overwrite(size_ + want, [&](char* p, std::size_t) {
      n = fn(p + size_, want);
      return size_ + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    size_ = text_.size();
  } else if (size_ < place_.size() && spill_.empty()) {
    n = fn(place_.data() + size_, std::min(place_.size() - size_, kMaxRead));
    size_ += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
  } else {
    char buf[4096];
    n = fn(buf, sizeof buf);
    if (n > 0) spill_.append(buf, static_cast<std::size_t>(n));
  }
  if (n > 0) scan();
  return n;
}

// Looks for the end mark in what came since the last look. In the caller's buffer, the mark may
// start inside it and end in the spill; a body longer than the buffer is an overflow.
void MarkedStream::scan() {
  const std::size_t m = end_mark_.size();
  const char* body = in_place_ ? place_.data() : text_.data();
  if (scanned_ < size_) {
    const void* hit = memmem(body + scanned_, size_ - scanned_, end_mark_.data(), m);
    if (hit != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - body);
      std::string rest(body + at + m, size_ - at - m);
      rest += spill_;
      spill_.clear();
      size_ = at;
      if (!in_place_) text_.resize(at);
      take_mark(rest);
      return;
    }
    scanned_ = size_ >= m ? std::max(scanned_, size_ - m + 1) : scanned_;
  }
  if (!in_place_ || spill_.empty()) return;
  // The buffer is full: its last bytes and the spill.
  const std::size_t keep = std::min(size_ - std::min(scanned_, size_), m - 1);
  std::string tail(body + size_ - keep, keep);
  tail += spill_;
  const auto at = tail.find(end_mark_);
  if (at != std::string::npos && at <= keep) {
    size_ -= keep - at;
    spill_.clear();
    take_mark(std::string_view(tail).substr(at + m));
    return;
  }
  if (tail.size() >= keep + m) {
    // A mark would have started inside the buffer: the body is longer than it.
    overflow_ = true;
    phase_ = Phase::after;
    spill_.clear();
  }
}

std::string MarkedStream::take_settled() {
  if (in_place_ || phase_ == Phase::before) return {};
  const std::size_t n = phase_ == Phase::body ? std::min(scanned_, size_) : size_;
  if (n == 0) return {};
  // The next piece is read into room enough for it from the start: every growth of the buffer
  // would copy it, and touch fresh pages (measured: 325 against 283 MiB/s through four lanes).
  std::string rest;
  rest.reserve(std::max(kSettledRoom, text_.size() - n));
  rest.append(text_, n);
  std::string taken = std::move(text_);
  taken.resize(n);
  // A read's buffer grows ahead of what came: a piece is not kept in one much larger, since what
  // a reader holds is counted in bytes (through four lanes the buffers were twice their bytes).
  if (taken.size() < taken.capacity() / 4 * 3) taken.shrink_to_fit();
  text_ = std::move(rest);
  size_ = text_.size();
  scanned_ = phase_ == Phase::body ? scanned_ - n : 0;
  return taken;
}

void MarkedStream::take_mark(std::string_view rest) {
  phase_ = Phase::mark;
  mark_.assign(rest.substr(0, std::min(rest.size(), kMaxMarkTail + 1)));
  const auto nl = mark_.find('\n');
  if (nl == std::string::npos) {
    if (mark_.size() > kMaxMarkTail) phase_ = Phase::after;  // not a mark of ours: no end
    return;
  }
  phase_ = Phase::after;
  const std::string_view tail = std::string_view(mark_).substr(0, nl);
  if (tail == "ni") {
    end_ = End::no_text;
  } else if (tail == "nw") {
    end_ = End::no_watcher;
  } else if (tail.size() >= 2 && tail.size() <= 4 && tail[0] == 'r' &&
             std::all_of(tail.begin() + 1, tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int status = 0;
    for (char c : tail.substr(1)) status = status * 10 + (c - '0');
    status_ = status;
    end_ = End::ran;
  }
}

ssize_t MarkedStream::read_mark(const ReadFn& fn) {
  char buf[64];
  const ssize_t n = fn(buf, sizeof buf);
  if (n <= 0) return n;
  std::string rest = mark_;
  rest.append(buf, static_cast<std::size_t>(n));
  take_mark(rest);
  return n;
}

}  // namespace ssh
}  // namespace brindlex
