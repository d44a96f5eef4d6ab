#pragma once
// The local result viewer: one HTTP server per process on 127.0.0.1, started on first use, and
// the one current view through which tools hand it files and through which its handlers read
// them. Tools and handlers never call each other; they meet only in that view.
//
// Access: the server makes a random token per process, which the browser only ever holds as an
// HttpOnly cookie. To get it the browser opens a 0600 hand-off page in the user's download
// folder (where snap and Flatpak browsers can read it too; the opener's arguments show only its
// path) that leads to the page address with a one-time code ("/?code=..."); the answer trades
// the code for the cookie. Every route needs the cookie, a Host of 127.0.0.1:{port} or
// localhost:{port}, and a POST whose Origin, when sent, is the viewer's own.
#include <boost/asio/awaitable.hpp>
#include <chrono>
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
#include "http/server.hpp"
#include "http/mime.hpp"
#include "base/result.hpp"
#include "ssh/remote.hpp"  // remote::run_in_shell, remote::stream, quote_word, quote_command
#include "plugins/data_source.hpp"  // FileMemo

namespace brindlex {
struct PluginManifest;  // plugins/manifest.hpp
}

namespace brindlex::viewer {

// A result file held in memory, served under its name.
struct FileEntry {
  std::string name;
  std::string data;
  std::string mime;
};

// A result file that stays on the analysis machine and is read over SSH on every request.
// `listed` false: served by name but not shown in the file list (index files beside a data file).
struct RemoteFileEntry {
  std::string name;
  std::string remote_path;
  std::uint64_t size = 0;
  std::string mime;
  bool listed = true;
};

// A value behind a lock. The lock is held only to read or replace the value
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

// By name (each entry's own).
using FileStore = std::map<std::string, FileEntry>;
using RemoteFiles = std::map<std::string, RemoteFileEntry>;
// The data endpoint's cache: a file's row total under its name, its working data source under
// "__ds_method__" + name.
using RowCountCache = std::map<std::string, std::uint64_t>;
// What the data endpoint keeps of each file beside its total, by name.
using FileMemos = std::map<std::string, FileMemo>;
// Shared and never changed in place: a new view puts in a new list.
using PluginList = std::shared_ptr<const std::vector<PluginManifest>>;

// The folder served under "/plugin/": set by the first start, empty until then.
Cell<std::string>& plugins_dir_cell();

// What a view offers beside its files.
struct ViewOptions {
  std::optional<std::string> reference = {};
  std::optional<std::string> browse_root = {};  // none: no browsing
  std::optional<std::string> initial_browse_dir = {};
  std::optional<std::string> pipeline_viewer = {};
};

// A result view as a tool puts it up. Of two files of one name the later one is served.
struct View {
  std::vector<FileEntry> files = {};
  std::vector<RemoteFileEntry> remote_files = {};
  AppConfig config = {};
  std::string plugins_dir = {};  // scanned for the page's plugin list
  ViewOptions options = {};
};

// The view the handlers serve, replaced whole by show_files. A handler reads it once, so a
// request sees one view from start to end however often the view is replaced meanwhile.
struct ShownView {
  FileStore files;
  std::optional<AppConfig> config;  // none before the first view
  PluginList plugins;               // none (an empty list) before the first view
  ViewOptions options;
  // What requests add while the view is up, and what goes with it: the remote files (the shown
  // ones and those opened from the browser), the browse root as the host resolved it, and the
  // data endpoint's row totals and what it keeps of each file beside them.
  mutable Cell<RemoteFiles> remote_files;
  mutable Cell<std::optional<std::string>> canonical_root;
  mutable Cell<RowCountCache> row_counts;
  mutable Cell<FileMemos> file_memos;
};
std::shared_ptr<const ShownView> current_view();

// Routes another application puts on the viewer's server, behind the same access check.
using RouteSet = void (*)(http::Router& router);
// Adds `routes` to the router of the server when it starts; a set added after the start is
// never served.
void add_route_set(RouteSet routes);

// Starts the viewer server unless it runs, and returns its port. The first start records
// `plugins_dir` as the folder served under "/plugin/"; later calls change nothing. The server runs
// on a thread of its own for the rest of the process. Errors: "Failed to bind: {}",
// "Failed to get addr: {}".
boost::asio::awaitable<Result<std::uint16_t>> ensure_server(std::string plugins_dir);

// The per-process access token (32 random bytes, URL-safe Base64 without padding).
const std::string& access_token();

// Opens `path` (e.g. "/" or "/input") of the viewer on `port` in the user's browser: writes an
// owner-only hand-off page that forwards to the address with a fresh one-time code, and asks the
// browser opener to open that file. The page is removed once its code is redeemed, at its
// deadline (two minutes), when the opener fails, and when the process ends; a code is good for
// one redemption before its deadline. Error: the opener's or the file's error text.
boost::asio::awaitable<Result<void>> open_viewer_page(std::uint16_t port, std::string_view path);
// Test-only: how long later hand-off codes stay good.
void set_handoff_lifetime(std::chrono::milliseconds lifetime);

// What opens a hand-off file; the system's default application unless a test replaced it.
using BrowserOpener = std::function<Result<void>(const std::string& target)>;
// Replaces the opener (tests record what they were asked to open); an empty function restores
// the system's.
void set_browser_opener(BrowserOpener opener);
// The address with the code that a hand-off file forwards to, read back from the file (for tests).
Result<std::string> read_handoff_target(const std::string& handoff_file);

// Puts up `view` in place of the last one, all at once (rescanning its plugins directory),
// starts the server when none runs, opens the page in the browser and returns
// "http://127.0.0.1:{port}". Errors: ensure_server's, "Failed to open browser: {}".
boost::asio::awaitable<Result<std::string>> show_files(View view);

// `count` bytes of the file at `path` on the analysis machine from `start` as a body stream, read
// by a RemoteFileReader as the client takes them, so that what is held stays bounded whatever
// the size. The first bytes are read before this returns: a file that cannot be read fails here
// ("SSH error: {}", or "SSH error: nothing to read at offset {} of {}"), not in the middle of an
// answer. A later read that fails or comes back short ends the stream early. `length` is
// `count`, or with `to_real_end` no more than the file holds now from `start`, as the host said.
struct RemoteBody {
  std::shared_ptr<http::BodyStream> stream;
  std::uint64_t length = 0;
};
boost::asio::awaitable<Result<RemoteBody>> open_remote_stream(const AppConfig& config, std::string path,
                                                              std::uint64_t start, std::uint64_t count,
                                                              bool to_real_end = false);

// open_remote_stream(config, path, start, count, true) for a range of a file listed with
// `file_size` bytes. A range that follows the one before it in the same file is answered from a
// read that goes on ahead, so that the next one finds its bytes on their way.
boost::asio::awaitable<Result<RemoteBody>> open_remote_range(const AppConfig& config, std::string path,
                                                             std::uint64_t start, std::uint64_t count,
                                                             std::uint64_t file_size);
// Ends every read ahead that no range has taken yet, and forgets where the last ranges ended.
void forget_reads_ahead();
// How long a read ahead waits for the range that follows before it is ended (default 2 s).
// Process-wide; tests lengthen it.
void set_read_ahead_wait(std::chrono::milliseconds wait);

// remote::run for work done only for `request`'s answer: when its client goes away first (the
// page was closed, or gave up), the command's channel is ended, and with it the command on the
// host and everything it started (its process group); one whose client has already gone never
// starts. Its failure then is the cancelled command's.
boost::asio::awaitable<Remote<RemoteOutput>> run_while_wanted(const AppConfig& config, std::string command,
                                                              const http::Request& request);

// Whether the host's find has -printf (GNU's), as the folder listing's probe found it: asked once
// per host and process; the probe's failure while the host cannot be asked.
boost::asio::awaitable<Remote<bool>> host_find_prints(const AppConfig& config);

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
