// The remote file tools: list_files, write_file and read_file.
#include "tools/file_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clean_content.hpp"
#include "base/utf8.hpp"
#include "core/path_translate.hpp"
#include "mcp/message.hpp"
#include "ssh/shell_choice.hpp"
#include "base/shell_escape.hpp"
#include "tools/confine.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

constexpr std::size_t kReadLimit = 2 * 1024 * 1024;
constexpr std::size_t kBinaryProbe = 8192;


std::string consent_text(std::string_view path) {
  return fmt::format(
      "NOT READ — consent required. '{}' is in the input directory and may be user-provided data, which can be "
      "sensitive (e.g. patient/PHI data). Do NOT load it into the conversation without the user's permission.\n\n"
      "Ask the user, in their language, whether you may read this input file:\n"
      "- If they agree: call read_file again with confirm_read=true.\n"
      "- If they decline: do NOT read it — instead ask them to tell you the specific information you need (e.g. "
      "column names, group labels, sample IDs) so you can proceed without exposing the data.",
      path);
}

std::string too_large_text(std::string_view path) {
  return fmt::format(
      "NOT READ — '{}' is too large to load into the conversation (> {} MB). Large files are usually raw data; "
      "view it with show_results (in the browser) or save it with download_results instead.",
      path, kReadLimit / (1024 * 1024));
}

std::string binary_text(std::string_view path) {
  return fmt::format(
      "NOT READ — '{}' looks like a binary file (contains NUL bytes). Use show_results to view it in the browser "
      "instead of read_file.",
      path);
}

// "/a//b/./c/../d" -> "/a/b/d"; "./x" -> "x". Pure text: no links are followed.
std::string lexically_normal(std::string_view path) {
  std::string normal = std::filesystem::path(path).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// What the listing command gave, cut in place (the answer is its bytes: no copy of a listing of
// megabytes): the count line gone, ls's first kReadLimit bytes kept and what ls said on its error
// stream after them. The number of line feeds left out past the limit; none when nothing was.
std::optional<std::uint64_t> cut_listing(std::string& output, std::string_view tag) {
  const std::string mark = std::string(tag) + " ";
  const std::string_view seen = output;
  std::size_t at = seen.rfind(mark);
  while (at != std::string_view::npos && at > 0 && seen[at - 1] != '\n')
    at = at == 0 ? std::string_view::npos : seen.rfind(mark, at - 1);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_end = std::min(seen.find('\n', at), seen.size());
  std::uint64_t rest_lines = 0;
  const std::string_view count = seen.substr(at + mark.size(), line_end - at - mark.size());
  std::from_chars(count.data(), count.data() + count.size(), rest_lines);
  // After the count line comes only what ls said on its error stream.
  std::string errors = output.substr(line_end);
  output.resize(at == 0 ? 0 : at - 1);
  // ls alone may have written past the limit: what lies beyond it counts as the rest.
  if (output.size() > kReadLimit) {
    rest_lines += static_cast<std::uint64_t>(std::count(output.begin() + kReadLimit, output.end(), '\n'));
    output.resize(kReadLimit);
  }
  output += errors;
  if (rest_lines > 0 || output.size() > kReadLimit) return rest_lines;
  return std::nullopt;
}

// White space at both ends left out, in place.
void trim_in_place(std::string& text) {
  const std::string_view kept = trim_unicode_space(text);
  const std::size_t start = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
}

// Whole lines up to the limit (room left for the note), and the number of lines left out, in
// place of the listing: `rest_lines` line feeds came past the first kReadLimit bytes.
void bound_listing(std::string& text, std::uint64_t rest_lines) {
  constexpr std::size_t kNoteRoom = 256;
  const std::size_t end = std::string_view(text).substr(0, kReadLimit - kNoteRoom).rfind('\n');
  const std::size_t kept = end == std::string::npos ? 0 : end;
  const std::string_view dropped = std::string_view(text).substr(kept);
  std::uint64_t left_out = rest_lines + static_cast<std::uint64_t>(std::count(dropped.begin(), dropped.end(), '\n'));
  // The line cut off at the limit ends in the rest; without one it ends nowhere and counts too.
  if (rest_lines == 0 && !dropped.empty() && dropped.back() != '\n') ++left_out;
  if (!dropped.empty() && dropped.front() == '\n') --left_out;  // the kept line's own line feed
  text.resize(kept);
  trim_in_place(text);
  text += fmt::format("\n\n({} more entries not shown: the answer stops at {} MB)", left_out, kReadLimit / (1024 * 1024));
}

bool is_within(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

// The host's half of the consent check, run in the shell that then reads: the path and the input
// root resolved there as the read will open them (see brindlex_realpath; its answer is left in
// $_c, no subshell). The path is input data when its resolution is the resolved or the
// normalised root or lies below either, or when the root is the very folder of the path or of
// one of its parents (the same device and inode: a second name for the root, through a bind
// mount or a case-blind file system, is the root too). What cannot be resolved to an absolute
// path counts as input data. Such a path ends the command with kNeedsConsent before anything is
// read.
std::string consent_gate(std::string_view path, std::string_view root) {
  const std::string normal_root = lexically_normal(root);
  const std::string normal_prefix = normal_root == "/" ? std::string() : normal_root;
  return fmt::format(
      "{5}brindlex_realpath m {0} >/dev/null && p=$_c && brindlex_realpath m {1} >/dev/null && r=$_c || exit {2}; "
      "case $p in /*) ;; *) exit {2};; esac; "
      "case $r in /*) ;; *) exit {2};; esac; case $p in \"$r\"|\"${{r%/}}\"/*|{3}|{4}/*) exit {2};; esac; "
      "a=$p; while [ -n \"$a\" ]; do [ \"$a\" -ef \"$r\" ] && exit {2}; a=${{a%/*}}; done; ",
      quote_path(path), quote_path(root), kNeedsConsent, quote_word(normal_root), quote_word(normal_prefix),
      posix_realpath_function());
}

namespace {

// read_file's answer from the command's whole output, as the face gives it (cleaned).
mcp::ToolResult read_answer(std::string_view path, std::int32_t exit_status, std::string text) {
  if (exit_status == kNeedsConsent) return mcp::ToolResult::success(consent_text(path));
  if (exit_status != 0)
    return mcp::ToolResult::error(fmt::format("Cannot read '{}': {}", path, trim_unicode_space(text)));
  if (text.size() > kReadLimit) return mcp::ToolResult::success(too_large_text(path));
  if (std::string_view(text).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
    return mcp::ToolResult::success(binary_text(path));
  return mcp::ToolResult::success(std::move(text));
}

// Whether the UTF-8 sequence that starts at s[i] runs into the end of `s` unfinished, so that
// the next piece may finish it.
bool cut_at_end(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  bool valid = false;
  const std::size_t len = utf8_sequence_at(s, i, valid);
  return !valid && i + len == s.size();
}

// The file's text as it comes, escaped into the answer's JSON string while the host still sends
// the rest: white space at both ends left out and ill-formed UTF-8 replaced as the face's
// cleaning does, its size and its first bytes (for a NUL) counted as that text's. The bytes are
// kept as they came (moved, not copied) for what the stream alone cannot answer: a failure,
// standard error beside the text, and a text that starts with "{", which that cleaning treats
// apart. The command's first line is the file's size (empty when unknown). Where the answer can
// be written as it comes, it starts once the size, the first bytes and the text's start say what
// the answer is: a text of its own bytes. Runs on the command's pool thread; read once the
// command has answered.
class ReadStream final : public OutputSink {
 public:
  explicit ReadStream(std::shared_ptr<mcp::AnswerStream> out = nullptr) : out_(std::move(out)) {}

  bool take(std::string bytes) override {
    if (!header_done_) {
      const std::size_t nl = bytes.find('\n');
      if (nl == std::string::npos) {
        header_ += bytes;
        return true;
      }
      header_.append(bytes, 0, nl);
      bytes.erase(0, nl + 1);
      header_done_ = true;
      size_ = size_of(header_);
      if (bytes.empty()) return true;
    }
    raw_.push_back(std::move(bytes));
    if (brace_) return true;
    std::string_view s = raw_.back();
    if (!carry_.empty()) {
      // A sequence cut at the last piece's end, finished by this one's first bytes.
      std::string joined = carry_;
      joined.append(s.substr(0, std::min<std::size_t>(s.size(), 3)));
      if (cut_at_end(joined, 0)) {
        carry_ = std::move(joined);
        return true;
      }
      bool valid = false;
      const std::size_t len = utf8_sequence_at(joined, 0, valid);
      feed(std::string_view(joined).substr(0, len));
      s.remove_prefix(len - carry_.size());
      carry_.clear();
    }
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto b = static_cast<unsigned char>(s[s.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      if (cut_at_end(s, s.size() - back)) {
        carry_.assign(s.substr(s.size() - back));
        s.remove_suffix(back);
      }
      break;
    }
    feed(s);
    if (!streaming_ && may_stream() && out_->begin()) {
      streaming_ = true;
      json_.erase(0, 1);  // the opening quote: the stream writes its own
    }
    if (streaming_) pass_on();
    return true;
  }
  bool full() override { return false; }
  bool wait_for_room(std::chrono::milliseconds) override { return true; }
  bool gone() override { return false; }
  void set_wake(std::function<void()>) override {}

  bool streaming() const { return streaming_; }

  // The answer, once the command has ended with `end`.
  mcp::ToolResult answer(std::string_view path, remote::StreamEnd end) {
    if (!carry_.empty()) feed(std::exchange(carry_, std::string()));  // cut by the file's end: replaced
    if (streaming_) return finish(path, end);
    if (brace_ || end.exit_status != 0 || !end.err.empty()) return read_answer(path, end.exit_status, whole(end.err));
    if (text_size_ > kReadLimit) return mcp::ToolResult::success(too_large_text(path));
    if (binary_) return mcp::ToolResult::success(binary_text(path));
    if (json_.empty()) json_ += '"';
    json_ += '"';
    return mcp::ToolResult::success_as_json(std::move(json_));
  }

  // The answer of a read that failed with `text` after its answer began: the text so far, then
  // the failure, as an error.
  mcp::ToolResult abandon(std::string_view text) {
    append_note(text);
    pass_on();
    out_->end(true);
    return mcp::ToolResult::already_sent(true);
  }

 private:
  // The answer begun: what follows the text so far (a failure, or where a text over the limit
  // stops), then its end.
  mcp::ToolResult finish(std::string_view path, const remote::StreamEnd& end) {
    if (end.exit_status != 0 || !end.err.empty()) {
      const std::string cleaned = clean_content(utf8_lossy(end.err));
      const std::string_view why = trim_unicode_space(cleaned);
      return abandon(fmt::format("Cannot read '{}': {}", path,
                                 why.empty() ? fmt::format("the read ended with exit status {}", end.exit_status) : why));
    }
    if (cut_)
      append_note(fmt::format("(The text stops here: '{}' is over {} MB once its ill-formed UTF-8 is replaced. View "
                              "it with show_results or save it with download_results.)",
                              path, kReadLimit / (1024 * 1024)));
    pass_on();
    out_->end(false);
    return mcp::ToolResult::already_sent(false);
  }

  void append_note(std::string_view note) {
    mcp::append_json_escaped(json_, "\n\n");
    mcp::append_json_escaped(json_, note);
  }

  // The size the command's first line gives: digits only.
  static std::optional<std::uint64_t> size_of(std::string_view line) {
    std::uint64_t n = 0;
    if (line.empty() || line.size() > 19) return std::nullopt;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return n;
  }

  // Whether the answer is known to be the text itself, and large enough to write as it comes:
  // the file fits the limit (the command reads no more than its size), its first bytes hold no
  // NUL, and the text does not start with "{".
  bool may_stream() const {
    return out_ != nullptr && size_ && *size_ >= kStreamFrom && *size_ <= kReadLimit && begun_ && !brace_ &&
           !binary_ && text_size_ >= kBinaryProbe;
  }

  // What was escaped since the last piece goes out.
  void pass_on() {
    if (json_.empty()) return;
    out_->write(std::exchange(json_, std::string()));
  }

  // Whole sequences (or ill-formed bytes that no next piece can finish).
  void feed(std::string_view s) {
    if (!begun_) {
      std::size_t i = 0;
      for (std::size_t at = 0; at < s.size(); at = i) {
        const auto cp = next_code_point(s, i);
        if (!cp || !is_unicode_space(*cp)) {
          i = at;
          break;
        }
      }
      s.remove_prefix(i);
      if (s.empty()) return;
      begun_ = true;
      brace_ = s.front() == '{';
      if (brace_) return;
    }
    // White space at the piece's end is held back until text follows it: it may be the file's end.
    const std::string_view kept = trim_unicode_space(s);
    if (kept.empty()) {
      spaces_.append(s);
      return;
    }
    const std::size_t end = static_cast<std::size_t>(kept.data() - s.data()) + kept.size();
    if (!spaces_.empty()) emit(std::exchange(spaces_, std::string()));
    emit(s.substr(0, end));
    spaces_.assign(s.substr(end));
  }

  void emit(std::string_view s) {
    // A text written as it comes stops at the limit (only ill-formed bytes' replacements, which
    // are larger than the bytes, take it there).
    if (cut_) return;
    // A text of one piece gets room for itself; the second piece makes room for the largest answer
    // at once, as growing by doubling copied the text so far into fresh pages again and again.
    const std::size_t wanted = json_.size() + s.size() + s.size() / 16 + 64;
    if (json_.capacity() < wanted)
      json_.reserve(json_.empty() || streaming_ ? wanted : std::max(wanted, kLargestAnswer));
    // Written as it comes, the text has begun already and the stream wrote its quote.
    if (json_.empty() && !streaming_) json_ += '"';
    if (text_size_ < kBinaryProbe && !binary_) probe(s);
    text_size_ += mcp::append_json_escaped(json_, s);
    if (streaming_ && text_size_ > kReadLimit) cut_ = true;
  }

  // A NUL among the text's first kBinaryProbe bytes (replacements counted as the 3 bytes they are).
  void probe(std::string_view s) {
    std::size_t at = text_size_;
    for (std::size_t i = 0; i < s.size() && at < kBinaryProbe;) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0) {
        binary_ = true;
        return;
      }
      if (c < 0x80) {
        ++i;
        ++at;
        continue;
      }
      bool valid = false;
      const std::size_t len = utf8_sequence_at(s, i, valid);
      at += valid ? len : 3;
      i += len;
    }
  }

  // The output as the face's run() would give it (without the size line).
  std::string whole(std::string_view err) const {
    std::size_t size = header_done_ ? 0 : header_.size();
    for (const auto& piece : raw_) size += piece.size();
    std::string out;
    out.reserve(size);
    if (!header_done_) out += header_;
    for (const auto& piece : raw_) out += piece;
    out = utf8_lossy(out);
    if (!err.empty()) out = out.empty() ? std::string(err) : out + "\n" + std::string(err);
    return clean_content(out);
  }

  static constexpr std::size_t kLargestAnswer = kReadLimit + kReadLimit / 16 + 64;
  // Smaller texts go whole: they are written about as fast as their pieces would be.
  static constexpr std::size_t kStreamFrom = 256u << 10;

  std::shared_ptr<mcp::AnswerStream> out_;
  std::string header_;  // the size line, until its line feed
  bool header_done_ = false;
  std::optional<std::uint64_t> size_;
  std::vector<std::string> raw_;
  std::string carry_;   // the start of a sequence the next piece finishes
  std::string spaces_;  // white space that may be the text's end
  std::string json_;    // the text so far as a JSON string (its closing quote to come), or what
                        // is still to be written of it once it goes as it comes
  std::size_t text_size_ = 0;
  bool begun_ = false;  // the text's first character (not white space) has come
  bool brace_ = false;
  bool binary_ = false;
  bool streaming_ = false;  // the answer is being written as the text comes
  bool cut_ = false;        // written as it came, the text reached the limit
};

}  // namespace

mcp::ToolResult read_answer_of_pieces(std::string_view path, const std::vector<std::string>& pieces,
                                      remote::StreamEnd end, std::shared_ptr<mcp::AnswerStream> out) {
  ReadStream stream(std::move(out));
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  stream.take(std::to_string(size) + "\n");
  for (const auto& piece : pieces) stream.take(piece);
  return stream.answer(path, std::move(end));
}

// On stdout ls's first bytes up to the limit, then a line "{tag} {n}" with the number of line
// feeds after them; ls's complaints on stderr, and its exit status as the command's. One pass of
// ls and no count of the folder first: dd stops exactly at the limit where BusyBox's head reads
// on (head where dd lacks fullblock); wc counts the rest only when there is one. ls's status
// comes round the pipe on fd 4 (POSIX sh has no pipefail; standard error may not reach us at all,
// where a start-up file sends it elsewhere). The path stands after "--" as the caller wrote it:
// ls prints a file's operand as given, and the answer is that line.
std::string list_command(std::string_view path, std::string_view tag) {
  return fmt::format(
      "{{ s=$({{ {{ ls -la -- {0} 4>&-; echo $? >&4; }} | {{ dd bs={2} count=1 iflag=fullblock 2>/dev/null || "
      "head -c {2}; if IFS= read -r l; then n=$(wc -l); n=$((n + 1)); else n=0; fi; printf '\\n%s %s\\n' {1} $n; "
      "}} >&3 3>&- 4>&-; }} 4>&1); }} 3>&1; exit $s",
      quote_word(path), quote_word(tag), kReadLimit);
}

mcp::ToolResult list_answer(std::string_view path, RemoteOutput out, std::string_view tag) {
  std::string& text = out.output;
  const std::optional<std::uint64_t> rest = cut_listing(text, tag);
  if (out.exit_status != 0)
    return mcp::ToolResult::error(fmt::format("Cannot list '{}': {}", path, trim_unicode_space(text)));
  if (rest) bound_listing(text, *rest);
  else trim_in_place(text);
  return mcp::ToolResult::success(std::move(text));
}

const mcp::RecordDef<ListFilesParams>& ListFilesParams::def() {
  static const auto d = described_record<ListFilesParams>("ListFilesParams", {
      {"path", &ListFilesParams::path}
  });
  return d;
}

constinit const ToolDef list_files_tool = tool<&list_files>("list_files");

ToolSet::Outcome list_files(const ToolSet& tools, const ListFilesParams& params) {
  if (auto refused = control_character_refusal({{"path", params.path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  const AppConfig settings = co_await load_settings(tools);
  const std::string tag = "brindlex-" + random_tag();
  auto result = co_await remote::run(settings, list_command(path, tag));
  if (unreached(result)) co_return pass_up(result);
  if (!result) co_return mcp::ToolResult::error(std::move(result.error().text));
  co_return list_answer(path, std::move(*result), tag);
}

const mcp::RecordDef<WriteFileParams>& WriteFileParams::def() {
  static const auto d = described_record<WriteFileParams>("WriteFileParams", {
      {"path", &WriteFileParams::path},
      {"content", &WriteFileParams::content}
  });
  return d;
}

constinit const ToolDef write_file_tool = tool<&write_file>("write_file");

ToolSet::Outcome write_file(const ToolSet& tools, const WriteFileParams& params) {
  if (auto refused = control_character_refusal({{"path", params.path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  const AppConfig settings = co_await load_settings(tools);
  // The folder is made in the write's own command: one round trip.
  auto written = co_await ssh_write_file(settings, path, params.content, /*make_parent=*/true);
  if (unreached(written)) co_return pass_up(written);
  if (!written) co_return mcp::ToolResult::error(fmt::format("Cannot write '{}': {}", path, written.error().text));
  co_return mcp::ToolResult::success("File written: " + path);
}

const mcp::RecordDef<ReadFileParams>& ReadFileParams::def() {
  static const auto d = described_record<ReadFileParams>("ReadFileParams", {
      {"path", &ReadFileParams::path},
      {"confirm_read", &ReadFileParams::confirm_read, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef read_file_tool = tool<&read_file>("read_file");

ToolSet::Outcome read_file(const ToolSet& tools, const ReadFileParams& params, const mcp::Progress& progress) {
  if (auto refused = control_character_refusal({{"path", params.path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.path);
  const AppConfig settings = co_await load_settings(tools);
  std::string root = AppConfig::resolve_path(settings.repo_path, settings.input_dir);
  while (!root.empty() && root.back() == '/') root.pop_back();

  // Input data is read only with the user's consent. "..", "//", "./" and symbolic links must not
  // lead around the check, so both sides are normalised, then resolved on the host; when that
  // cannot be done the file counts as input data.
  std::string gate;
  if (!root.empty() && params.confirm_read != true) {
    const std::string normal_root = lexically_normal(root);
    if (is_within(lexically_normal(path), normal_root)) co_return mcp::ToolResult::success(consent_text(path));
    gate = consent_gate(path, root);
  }

  // Only regular files (or links to one): a fifo or a device would hold the read open forever.
  // The gate runs in the same command, so a file outside the input data costs one round trip;
  // the bytes are escaped into the answer as they come. The size goes first (stat, or wc where
  // the host has no stat), and a file within the limit is read to that size only, so that the
  // answer can start before its end has come.
  ReadStream stream(progress.answer_stream());
  auto ended = co_await remote::run_streamed(
      settings,
      gate + fmt::format("n=; if test -f {0}; then n=$(stat -L -c %s -- {0} 2>/dev/null || wc -c < {0} 2>/dev/null); "
                         "n=${{n##* }}; fi; printf '%s\\n' \"$n\"; "
                         "if test -e {0} && ! test -f {0} && ! test -d {0}; then echo 'not a regular file'; "
                         "exit 1; fi; c={1}; case $n in ''|*[!0-9]*) ;; *) if [ \"$n\" -lt {1} ]; then c=$n; fi;; esac; "
                         "head -c $c -- {0}",
                         quote_path(path), kReadLimit + 1),
      stream);
  if (!ended && stream.streaming())
    co_return stream.abandon(unreached(ended) ? ended.error().text
                                              : fmt::format("Cannot read '{}': {}", path, ended.error().text));
  if (unreached(ended)) co_return pass_up(ended);
  if (!ended) co_return mcp::ToolResult::error(fmt::format("Cannot read '{}': {}", path, ended.error().text));
  co_return stream.answer(path, std::move(*ended));
}

}  // namespace brindlex
