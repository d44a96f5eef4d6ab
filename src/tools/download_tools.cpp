// download_results: copies one remote file, or the regular files directly inside a remote
// directory, to a local folder. A file crosses the SSH channel as Base64 text in byte ranges of
// bounded size, each decoded and appended to a temporary file beside the target as it arrives, so
// memory stays bounded whatever the file's size and the target only ever holds a whole copy.
//
// Clients give up on a call after 60 s, and gigabytes over a home link take far longer. So the
// copy runs as a job of its own, which the call waits for up to kAnswerBound: a copy that ends by
// then is answered as it ended; otherwise the answer says what has arrived, and the job goes on
// past it. A later call with the same arguments finds the job and reports its progress, or its
// end (which it then forgets, so the call after starts anew). A file keeps its temporary name
// until it is whole, so no half copy ever has the name of the file. A call given up before its
// answer stops the job: nobody was told it runs.
#include "tools/download_tools.hpp"
#include "core/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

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
#include "base/exit_cleanup.hpp"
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
// How long a call waits for its copy before answering with its progress: well inside the 60 s
// after which clients give up, with room for the answer to travel.
constexpr std::chrono::seconds kAnswerBound{45};

std::string strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// The size of a readable regular file. Anything else fails with the remote base64's own
// complaint (missing file, directory, no permission), or says it is not a regular file: a device
// or pipe has no byte ranges to fetch.
std::string size_command(std::string_view remote) {
  return fmt::format(
      "if test -f {0} && test -r {0}; then wc -c < {0}; elif test -f {0} || test -d {0} || ! test -e {0}; then "
      "base64 -- {0} >/dev/null; exit 1; else printf '%s: not a regular file\\n' {1} >&2; exit 1; fi",
      quote_path(remote), quote_word(remote));
}

std::string piece_command(std::string_view remote, std::uint64_t index) {
  return fmt::format("dd if={} bs={} skip={} count=1 2>/dev/null | base64", quote_path(remote), kPieceBytes,
                     index);
}

std::string random_suffix() { return ".brindlex-part-" + random_hex(8); }

// The temporary copy beside the target. Removed unless committed, also when the call is dropped
// and when the process ends with a copy still going on in the background.
class PartFile {
 public:
  explicit PartFile(fs::path target) : target_(std::move(target)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
    if (slot_ >= 0) exit_cleanup::forget(slot_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const fs::path& temp() const { return temp_; }

  Result<void> open() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const fs::path candidate = sibling_temp_path(target_.string(), random_suffix());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        temp_ = std::move(candidate);
        slot_ = exit_cleanup::remember(temp_);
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
    if (slot_ >= 0) exit_cleanup::forget(std::exchange(slot_, -1));
    return {};
  }

 private:
  Result<void> cannot(int err) const {
    return fail(fmt::format("Cannot write '{}': {}", target_.string(), std::strerror(err)));
  }
  fs::path target_, temp_;
  int fd_ = -1;
  int slot_ = -1;
  bool committed_ = false;
};

Result<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("Remote base64 failed: unexpected size '{}'", text));
  return size;
}

// Told of a file's copy as it goes: its temporary name once made, and the bytes written of its size.
using OnProgress = std::function<void(const std::string& temp, std::uint64_t done, std::uint64_t size)>;

// One file from the analysis machine to `target`; the number of bytes written.
asio::awaitable<Remote<std::uint64_t>> transfer(const AppConfig& settings, std::string remote, fs::path target,
                                                const OnProgress& progress) {
  auto probe = co_await remote::run(settings, size_command(remote));
  if (unreached(probe)) co_return pass_up(probe);
  if (!probe) co_return remote_failed(std::move(probe.error().text));
  if (probe->exit_status != 0)
    co_return remote_failed("Remote base64 failed: " + trimmed(caller_form(probe->output, remote)));
  auto size = parse_size(trim_unicode_space(probe->output));
  if (!size) co_return remote_failed(std::move(size.error()));

  auto part = std::make_shared<PartFile>(std::move(target));
  auto open = [part] { return part->open(); };
  if (auto opened = co_await run_blocking(std::move(open)); !opened) co_return remote_failed(std::move(opened.error()));
  progress(part->temp().filename().string(), 0, *size);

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
    progress(part->temp().filename().string(), offset, *size);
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

// find prints whole paths: -printf, which could print names alone, is GNU's only.
std::string folder_files_command(std::string_view remote) {
  return fmt::format("find {} -maxdepth 1 -type f", quote_path(remote));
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

namespace {

// One copy in the background: what has arrived, the file on its way and, once it has ended, the
// answer it ended with. Its fields are shared with the calls that ask, under the mutex.
struct DownloadJob {
  explicit DownloadJob(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  std::mutex mutex;
  std::string shown_dir;  // the local folder as the call named it
  std::size_t total = 0;  // files to copy, once known
  std::vector<std::string> saved, failed;
  std::string current, current_temp;
  std::uint64_t current_done = 0, current_size = 0;
  std::optional<ToolSet::Answer> end;
  // The call that started the job still waits for its end: it answers that end too, so another
  // call may see the end but not take it.
  bool awaited = false;
  // The timer of the call that started the job while it waits for the end, with the executor to
  // wake it on: no other call waits.
  std::optional<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiter;

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;  // emitted on the strand only

  void finish(ToolSet::Answer answer) {
    std::lock_guard lock(mutex);
    end = std::move(answer);
    if (waiter)
      asio::post(waiter->first, [weak = waiter->second] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    waiter.reset();
  }
};

// The jobs under way or ended and not yet reported, by their arguments.
struct JobTable {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<DownloadJob>> jobs;
};

JobTable& job_table() {
  static JobTable table;
  return table;
}

void forget(const std::pair<std::string, std::string>& key, const std::shared_ptr<DownloadJob>& job) {
  auto& table = job_table();
  std::lock_guard lock(table.mutex);
  if (auto it = table.jobs.find(key); it != table.jobs.end() && it->second == job) table.jobs.erase(it);
}

// One file of the job, its progress kept in the job as it goes.
asio::awaitable<Remote<std::uint64_t>> job_transfer(const std::shared_ptr<DownloadJob>& job, const AppConfig& settings,
                                                    std::string remote, std::string target, std::string name) {
  {
    std::lock_guard lock(job->mutex);
    job->current = name;
    job->current_temp.clear();
    job->current_done = job->current_size = 0;
  }
  OnProgress progress = [job](const std::string& temp, std::uint64_t done, std::uint64_t size) {
    std::lock_guard lock(job->mutex);
    job->current_temp = temp;
    job->current_done = done;
    job->current_size = size;
  };
  auto copied = co_await transfer(settings, std::move(remote), std::move(target), progress);
  std::lock_guard lock(job->mutex);
  job->current.clear();
  co_return copied;
}

// The copy itself, answered as download_results answers a copy that ended.
ToolSet::Outcome copy_results(std::shared_ptr<DownloadJob> job, AppConfig settings, std::string remote,
                              std::string local_dir, std::string local_base) {
  auto kind = co_await remote::run(settings, fmt::format("test -d {} && echo DIR || echo FILE", quote_path(remote)));
  if (unreached(kind)) co_return pass_up(kind);
  const bool is_dir = kind && kind->exit_status == 0 && trim_unicode_space(kind->output) == "DIR";

  if (!is_dir) {
    const std::string name = file_name_of(remote);
    const std::string target = fmt::format("{}/{}", local_base, name);
    {
      std::lock_guard lock(job->mutex);
      job->total = 1;
    }
    auto copied = co_await job_transfer(job, settings, remote, target, name);
    if (unreached(copied)) co_return pass_up(copied);
    if (!copied)
      co_return mcp::ToolResult::error(fmt::format("Download failed for '{}': {}", remote, copied.error().text));
    co_return mcp::ToolResult::success(fmt::format("Downloaded to: {}\n✓ {} ({} bytes)", target, name, *copied));
  }

  auto listing = co_await remote::run(settings, folder_files_command(remote));
  if (unreached(listing)) co_return pass_up(listing);
  if (!listing) co_return mcp::ToolResult::error(std::move(listing.error().text));
  if (listing->exit_status != 0)
    co_return mcp::ToolResult::error(
        fmt::format("Cannot list directory '{}': {}", remote, trimmed(caller_form(listing->output, remote))));
  const std::vector<std::string> names = folder_file_names(listing->output);
  if (names.empty()) co_return mcp::ToolResult::error(fmt::format("No files found in '{}'", remote));
  {
    std::lock_guard lock(job->mutex);
    job->total = names.size();
  }

  const std::string remote_base = strip_trailing_slashes(remote);
  for (const std::string& name : names) {
    auto copied = co_await job_transfer(job, settings, fmt::format("{}/{}", remote_base, name),
                                        fmt::format("{}/{}", local_base, name), name);
    if (unreached(copied)) co_return pass_up(copied);
    std::lock_guard lock(job->mutex);
    if (copied)
      job->saved.push_back(fmt::format("  {} ({} bytes)", name, *copied));
    else
      job->failed.push_back(fmt::format("  {}: {}", name, copied.error().text));
  }

  std::lock_guard lock(job->mutex);
  std::string answer = fmt::format("Downloaded to: {}\n\n", local_dir);
  if (!job->saved.empty()) answer += fmt::format("✓ {} file(s) saved:\n{}\n", job->saved.size(), joined(job->saved));
  if (!job->failed.empty()) answer += fmt::format("\n✗ {} error(s):\n{}", job->failed.size(), joined(job->failed));
  // Nothing arrived at all: a failure, not a partial success.
  if (job->saved.empty()) co_return mcp::ToolResult::error(std::move(answer));
  co_return mcp::ToolResult::success(std::move(answer));
}

// What a job that goes on has done so far, and how to follow it.
std::string progress_text(DownloadJob& job, std::string_view headline) {
  std::lock_guard lock(job.mutex);
  std::string text = fmt::format("{}\nFiles land in: {}\n", headline, job.shown_dir);
  if (job.total > 0)
    text += fmt::format("\n✓ {} of {} file(s) arrived{}\n", job.saved.size(), job.total, job.saved.empty() ? "" : ":");
  else
    text += "\n✓ 0 file(s) arrived; the files to copy are still being listed\n";
  if (!job.saved.empty()) text += joined(job.saved) + "\n";
  if (!job.current.empty()) {
    text += fmt::format("\n… {}: {} of {} bytes so far", job.current, job.current_done, job.current_size);
    if (!job.current_temp.empty())
      text += fmt::format(" (held as {} until it is complete)", job.current_temp);
    text += "\n";
  }
  if (!job.failed.empty()) text += fmt::format("\n✗ {} error(s):\n{}\n", job.failed.size(), joined(job.failed));
  text +=
      "\nEach file gets its own name only once it is complete. Call download_results again with the same "
      "remote_path and local_dir to see its progress or, once it has ended, its result.";
  return text;
}

}  // namespace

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
  const auto started = std::chrono::steady_clock::now();
  const auto key = std::make_pair(remote, local_base);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<DownloadJob> job;
  {
    auto& table = job_table();
    std::lock_guard lock(table.mutex);
    if (auto it = table.jobs.find(key); it != table.jobs.end()) {
      job = it->second;
      std::unique_lock job_lock(job->mutex);
      if (job->end) {
        if (job->awaited) co_return *job->end;
        ToolSet::Answer end = *std::exchange(job->end, std::nullopt);
        table.jobs.erase(it);
        co_return end;
      }
      job_lock.unlock();
      co_return mcp::ToolResult::success(progress_text(*job, "Download still in progress in the background."));
    }
    job = std::make_shared<DownloadJob>(executor);
    job->shown_dir = *local_dir;
    table.jobs.emplace(key, job);
  }
  // The job is no part of the call: it gets a cancellation of its own, not the call's.
  asio::co_spawn(
      job->strand,
      [](std::shared_ptr<DownloadJob> job, AppConfig settings, std::string remote, std::string local_dir,
         std::string local_base) -> asio::awaitable<void> {
        job->finish(co_await copy_results(job, std::move(settings), std::move(remote), std::move(local_dir),
                                          std::move(local_base)));
      }(job, settings, remote, *local_dir, local_base),
      asio::bind_cancellation_slot(job->stop.slot(), asio::detached));

  auto timer = std::make_shared<asio::steady_timer>(executor, started + kAnswerBound);
  bool ended = false;
  {
    std::lock_guard lock(job->mutex);
    ended = job->end.has_value();
    job->awaited = !ended;
    if (!ended) job->waiter.emplace(executor, timer);
  }
  if (!ended) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    // Taken and dropped from the table in one step, so no other call sees it half taken.
    auto& table = job_table();
    std::lock_guard table_lock(table.mutex);
    std::lock_guard lock(job->mutex);
    job->awaited = false;
    if (job->end) {
      ToolSet::Answer end = *std::exchange(job->end, std::nullopt);
      if (auto it = table.jobs.find(key); it != table.jobs.end() && it->second == job) table.jobs.erase(it);
      co_return end;
    }
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // Given up before its answer: nobody knows of the job, so it ends.
    forget(key, job);
    asio::post(job->strand, [job] { job->stop.emit(asio::cancellation_type::terminal); });
    co_return mcp::ToolResult::error("download_results was cancelled");
  }
  co_return mcp::ToolResult::success(progress_text(
      *job, fmt::format("Download goes on in the background: it did not end within {} s.", kAnswerBound.count())));
}

}  // namespace brindlex
