#pragma once
// The local result viewer: one HTTP server per process on 127.0.0.1, started on first use, and
// the process-wide cells through which tools hand it files and through which its handlers read
// them. Tools and handlers never call each other; they meet only in these cells.
//
// Access: the server makes a random token per process. The page address carries it once
// ("/?token=..."), through a 0600 hand-off file in the user's runtime directory that the browser
// is asked to open (so the token never shows in a process list); the answer trades it for an
// HttpOnly cookie. Every route needs the cookie or the token, a Host of 127.0.0.1:{port} or
// localhost:{port}, and a POST whose Origin, when sent, is the viewer's own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/http/server.hpp"
#include "core/mime.hpp"
#include "core/result.hpp"
#include "core/ssh.hpp"  // quote_word, quote_command

namespace brindlex {
struct PluginManifest;  // plugins/manifest.hpp
}

namespace brindlex::viewer {

// A result file held in memory, served under its name.
struct FileEntry {
  std::string data;
  std::string mime;
};

// A result file that stays on the analysis machine and is read over SSH on every request.
// `listed` false: served by name but not shown in the file list (index files beside a data file).
struct RemoteFileEntry {
  std::string remote_path;
  std::uint64_t size = 0;
  std::string mime;
  bool listed = true;
};

// The input editor's session: the settings copy it works with (cloud machine in place of the SSH
// target when the settings select it), the pipeline's directory on the analysis machine, and a
// one-line description per configuration key.
struct InputSession {
  AppConfig config;
  std::string pipeline_dir;
  std::map<std::string, std::string> descriptions;
};

// One process-wide value behind a lock. The lock is held only to read or replace the value
// (never across a suspension or a remote command), so a waiter is held for microseconds.
template <class T>
class Cell {
 public:
  explicit Cell(T initial = T{}) : value_(std::move(initial)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `fn` on the value under the lock and returns what it returns.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using FileStore = std::map<std::string, FileEntry>;
using RemoteFiles = std::map<std::string, RemoteFileEntry>;
// The data endpoint's cache: a file's row total under its name, its working data source under
// "__ds_method__" + name.
using RowCountCache = std::map<std::string, std::uint64_t>;
// Shared and never changed in place: a new view puts in a new list.
using PluginList = std::shared_ptr<const std::vector<PluginManifest>>;

// The cells, each created on first use with its initial value and alive for the whole process.
Cell<FileStore>& get_file_store();
Cell<PluginList>& get_plugins_lock();  // an empty list at first
Cell<std::optional<std::string>>& get_reference_lock();
Cell<std::optional<InputSession>>& input_session_lock();
Cell<RowCountCache>& get_row_count_cache();
Cell<std::optional<AppConfig>>& get_ssh_config_lock();
Cell<std::optional<std::string>>& get_browse_root_lock();
Cell<RemoteFiles>& get_remote_files_lock();
Cell<std::optional<std::string>>& get_canonical_root_lock();
Cell<std::optional<std::string>>& pipeline_viewer_cell();
Cell<std::optional<std::string>>& initial_browse_dir_cell();
Cell<std::string>& plugins_dir_cell();  // the folder served under "/plugin/"; empty until started

// Starts the viewer server unless it runs, and returns its port. The first start records
// `plugins_dir` as the folder served under "/plugin/"; later calls change nothing. The server runs
// on a thread of its own for the rest of the process. Errors: "Failed to bind: {}",
// "Failed to get addr: {}".
boost::asio::awaitable<Result<std::uint16_t>> ensure_server(std::string plugins_dir);

// The per-process access token (32 random bytes, URL-safe Base64 without padding).
const std::string& access_token();

// Opens `path` (e.g. "/" or "/input") of the viewer on `port` in the user's browser: writes an
// owner-only hand-off page into the runtime directory that forwards to the tokened address, and
// asks the browser opener to open that file. Error: the opener's or the file's error text.
boost::asio::awaitable<Result<void>> open_viewer_page(std::uint16_t port, std::string_view path);

// What opens a hand-off file; the system's default application unless a test replaced it.
using BrowserOpener = std::function<Result<void>(const std::string& target)>;
// Replaces the opener (tests record what they were asked to open); an empty function restores
// the system's.
void set_browser_opener(BrowserOpener opener);
// The tokened address a hand-off file forwards to, read back from the file (for tests).
Result<std::string> read_handoff_target(const std::string& handoff_file);

struct ShowFile {
  std::string name;
  std::string data;
  std::string mime;
};
struct ShowRemoteFile {
  std::string name;
  std::string remote_path;
  std::uint64_t size = 0;
  std::string mime;
  bool listed = true;
};

// Replaces the whole result view with these values (cell by cell, not atomically), rescans the
// plugins directory, starts the server when none runs, opens the page in the browser and returns
// "http://127.0.0.1:{port}". Errors: ensure_server's, "Failed to open browser: {}".
boost::asio::awaitable<Result<std::string>> show_files(std::vector<ShowFile> files,
                                                       std::vector<ShowRemoteFile> remote_files, AppConfig config,
                                                       std::string plugins_dir, std::optional<std::string> reference,
                                                       std::optional<std::string> browse_root,
                                                       std::optional<std::string> initial_browse_dir,
                                                       std::optional<std::string> pipeline_viewer);

// What a viewer remote command printed (cleaned) and its exit status (-1 when unknown).
struct InnerOutput {
  std::string output;
  std::int32_t exit_status = 0;
};
// Runs `command` on the analysis machine as one single-quoted argument of "bash -c" ("bash -l -c"
// with `login_shell`), on the blocking pool. Errors: ssh_exec's unchanged, "Task error: {}".
boost::asio::awaitable<Result<InnerOutput>> ssh_run_inner(const AppConfig& config, std::string command,
                                                          bool login_shell);

// Up to `count` bytes of the file at `path` on the analysis machine from offset `start`, byte for
// byte (fewer where the file ends), read with dd in pieces side by side. Errors: "SSH error: {}"
// with ssh_exec's error or the host's message (a missing or unreadable file), "Task error: {}".
boost::asio::awaitable<Result<std::string>> read_remote_range(const AppConfig& config, std::string path,
                                                              std::uint64_t start, std::uint64_t count);

// The first `size` bytes of the file at `path` on the analysis machine as a body stream, read
// with read_remote_range in pieces, the next one read while the last goes out, so that at most
// two pieces are held whatever the size. The first piece is read before this returns: a file
// that cannot be read fails here ("SSH error: {}"), not in the middle of an answer. A later
// piece that fails or comes back short ends the stream early.
boost::asio::awaitable<Result<std::shared_ptr<http::BodyStream>>> open_remote_stream(const AppConfig& config,
                                                                                    std::string path,
                                                                                    std::uint64_t size);

// An index file found beside a data file.
struct SidecarIndex {
  std::string name;
  std::string remote_path;
  std::uint64_t size = 0;
};
// The index files (sidecar_index_exts of `ext`) that exist beside the data file, found with one
// remote command; never fails (an error gives an empty list).
boost::asio::awaitable<std::vector<SidecarIndex>> find_sidecar_indexes(std::string remote_path, std::string ext,
                                                                        AppConfig config);

// ---- pure pieces, exposed for tests and for handlers that build related commands ----

// The index candidates of find_sidecar_indexes, in probing order.
std::vector<std::string> sidecar_candidates(std::string_view remote_path, std::string_view ext);
// Its output read into index files (lines "path<TAB>size").
std::vector<SidecarIndex> parse_sidecar_output(std::string_view output);
// A size as the remote stat printed it: digits with an optional "+", trimmed; 0 otherwise.
std::uint64_t read_decimal_size(std::string_view text);

}  // namespace brindlex::viewer
