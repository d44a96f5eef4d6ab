// download_results: copies one remote file, or the regular files directly inside a remote
// directory, to a local folder. A file crosses the SSH channel as Base64 text in byte ranges of
// bounded size, each decoded and appended to a temporary file beside the target as it arrives, so
// memory stays bounded whatever the file's size and the target only ever holds a whole copy.
#include "tools/download_tools.hpp"
#include "core/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#if defined(__GLIBC__)
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "core/path_translate.hpp"
#include "base/platform.hpp"
#include "base/random.hpp"
#include "base/shell_escape.hpp"
#include "base/text.hpp"
#include "tools/confine.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Bytes fetched per remote command: about 2.8 MB of Base64 text in flight at a time.
constexpr std::uint64_t kPieceBytes = 2 * 1024 * 1024;

std::string strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The size of a readable regular file. Anything else fails with the remote base64's own
// complaint (missing file, directory, no permission), or says it is not a regular file: a device
// or pipe has no byte ranges to fetch.
std::string size_command(std::string_view remote) {
  const std::string p = quote_word(remote);
  return fmt::format(
      "if test -f {0} && test -r {0}; then wc -c < {0}; elif test -f {0} || test -d {0} || ! test -e {0}; then "
      "base64 -- {0} >/dev/null; exit 1; else printf '%s: not a regular file\\n' {0} >&2; exit 1; fi",
      p);
}

std::string piece_command(std::string_view remote, std::uint64_t index) {
  return fmt::format("dd if={} bs={} skip={} count=1 2>/dev/null | base64", quote_word(remote), kPieceBytes,
                     index);
}

std::string random_suffix() { return ".brindlex-part-" + random_hex(8); }

// The temporary copy beside the target. Removed unless committed, also when the call is dropped.
class PartFile {
 public:
  explicit PartFile(fs::path target) : target_(std::move(target)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Result<void> open() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const fs::path candidate = sibling_temp_path(target_.string(), random_suffix());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        temp_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) return cannot(errno);
    }
    return cannot(EEXIST);
  }

  Result<void> append(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return cannot(errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Closes the copy and puts it in the target's place in one step.
  Result<void> commit() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return cannot(errno);
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) return fail(fmt::format("Cannot write '{}': {}", target_.string(), ec.message()));
    committed_ = true;
    return {};
  }

 private:
  Result<void> cannot(int err) const {
    return fail(fmt::format("Cannot write '{}': {}", target_.string(), std::strerror(err)));
  }
  fs::path target_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

Result<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("Remote base64 failed: unexpected size '{}'", text));
  return size;
}

// One file from the analysis machine to `target`; the number of bytes written.
asio::awaitable<Remote<std::uint64_t>> transfer(const AppConfig& settings, std::string remote, fs::path target) {
  auto probe = co_await remote::run(settings, size_command(remote));
  if (unreached(probe)) co_return pass_up(probe);
  if (!probe) co_return remote_failed(std::move(probe.error().text));
  if (probe->exit_status != 0) co_return remote_failed("Remote base64 failed: " + trimmed(probe->output));
  auto size = parse_size(trim_unicode_space(probe->output));
  if (!size) co_return remote_failed(std::move(size.error()));

  auto part = std::make_shared<PartFile>(std::move(target));
  auto open = [part] { return part->open(); };
  if (auto opened = co_await run_blocking(std::move(open)); !opened) co_return remote_failed(std::move(opened.error()));

  for (std::uint64_t index = 0, offset = 0; offset < *size; ++index) {
    const std::uint64_t want = std::min(kPieceBytes, *size - offset);
    auto piece = co_await remote::run(settings, piece_command(remote, index));
    if (unreached(piece)) co_return pass_up(piece);
    if (!piece) co_return remote_failed(std::move(piece.error().text));
    if (piece->exit_status != 0) co_return remote_failed("Remote base64 failed: " + trimmed(piece->output));
    auto store = [part, text = std::move(piece->output), want, offset]() mutable -> Result<void> {
      // The text is freed as soon as it is decoded.
      auto bytes = decode_base64_output(std::exchange(text, std::string()));
      if (!bytes) return fail(std::move(bytes.error()));
      // A file that shrank or was replaced meanwhile would give a spliced copy.
      if (bytes->size() != want)
        return fail(fmt::format("Remote file changed while downloading: expected {} bytes at offset {}, got {}",
                                want, offset, bytes->size()));
      return part->append(*bytes);
    };
    if (auto stored = co_await run_blocking(std::move(store)); !stored)
      co_return remote_failed(std::move(stored.error()));
    offset += want;
  }

  auto commit = [part] { return part->commit(); };
  if (auto done = co_await run_blocking(std::move(commit)); !done) co_return remote_failed(std::move(done.error()));
  co_return *size;
}

// The folder named by the call, else the user's Downloads directory; created with its parents.
Result<std::string> prepare_local_dir(const std::optional<std::string>& requested) {
  std::string dir;
  if (requested && !requested->empty()) {
    dir = *requested;
  } else if (auto downloads = platform::downloads_dir()) {
    dir = downloads->string();
  } else {
    return fail("Cannot determine Downloads folder. Please specify local_dir explicitly.");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(fmt::format("Cannot create local directory '{}': {}", dir, ec.message()));
  return dir;
}

std::string file_name_of(std::string_view remote) {
  std::string name = fs::path(remote).filename().string();
  if (name.empty() || name == "." || name == "..") return "downloaded_file";
  return name;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// find takes a leading "-" for an expression, so such a relative path gets a "./". find prints
// whole paths: -printf, which could print names alone, is GNU's only.
std::string folder_files_command(std::string_view remote) {
  std::string path(remote);
  if (path.starts_with("-")) path = "./" + path;
  return fmt::format("find {} -maxdepth 1 -type f", quote_word(path));
}

std::vector<std::string> folder_file_names(std::string_view output) {
  std::vector<std::string> names;
  for (const auto line : split_lines(trim_unicode_space(output))) names.emplace_back(line);
  for (auto& name : names)
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return names;
}

const mcp::RecordDef<DownloadResultsParams>& DownloadResultsParams::def() {
  static const auto d = described_record<DownloadResultsParams>("DownloadResultsParams", {
      {"remote_path", &DownloadResultsParams::remote_path},
      {"local_dir", &DownloadResultsParams::local_dir, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef download_results_tool = tool<&download_results>("download_results");

ToolSet::Outcome download_results(const ToolSet& tools, const DownloadResultsParams& params) {
  if (auto refused = control_character_refusal({{"remote_path", params.remote_path}, {"local_dir", params.local_dir.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string remote = windows_to_wsl(params.remote_path);
  auto prepare = [requested = params.local_dir] { return prepare_local_dir(requested); };
  auto local_dir = co_await run_blocking(std::move(prepare));
  if (!local_dir) co_return mcp::ToolResult::error(std::move(local_dir.error()));
  const std::string local_base = strip_trailing_slashes(*local_dir);

  const AppConfig settings = co_await load_settings(tools);
  auto kind = co_await remote::run(settings, fmt::format("test -d {} && echo DIR || echo FILE", quote_word(remote)));
  if (unreached(kind)) co_return pass_up(kind);
  const bool is_dir = kind && kind->exit_status == 0 && trim_unicode_space(kind->output) == "DIR";

  if (!is_dir) {
    const std::string name = file_name_of(remote);
    const std::string target = fmt::format("{}/{}", local_base, name);
    auto copied = co_await transfer(settings, remote, target);
    if (unreached(copied)) co_return pass_up(copied);
    if (!copied)
      co_return mcp::ToolResult::error(fmt::format("Download failed for '{}': {}", remote, copied.error().text));
    co_return mcp::ToolResult::success(fmt::format("Downloaded to: {}\n✓ {} ({} bytes)", target, name, *copied));
  }

  auto listing = co_await remote::run(settings, folder_files_command(remote));
  if (unreached(listing)) co_return pass_up(listing);
  if (!listing) co_return mcp::ToolResult::error(std::move(listing.error().text));
  if (listing->exit_status != 0)
    co_return mcp::ToolResult::error(fmt::format("Cannot list directory '{}': {}", remote, trimmed(listing->output)));
  const std::vector<std::string> names = folder_file_names(listing->output);
  if (names.empty()) co_return mcp::ToolResult::error(fmt::format("No files found in '{}'", remote));

  const std::string remote_base = strip_trailing_slashes(remote);
  std::vector<std::string> saved, failed;
  for (const std::string& name : names) {
    auto copied = co_await transfer(settings, fmt::format("{}/{}", remote_base, name),
                                    fmt::format("{}/{}", local_base, name));
    if (unreached(copied)) co_return pass_up(copied);
    if (copied)
      saved.push_back(fmt::format("  {} ({} bytes)", name, *copied));
    else
      failed.push_back(fmt::format("  {}: {}", name, copied.error().text));
  }

  std::string answer = fmt::format("Downloaded to: {}\n\n", *local_dir);
  if (!saved.empty()) answer += fmt::format("✓ {} file(s) saved:\n{}\n", saved.size(), joined(saved));
  if (!failed.empty()) answer += fmt::format("\n✗ {} error(s):\n{}", failed.size(), joined(failed));
  // Nothing arrived at all: a failure, not a partial success.
  if (saved.empty()) co_return mcp::ToolResult::error(std::move(answer));
  co_return mcp::ToolResult::success(std::move(answer));
}

}  // namespace brindlex
