// The viewer's whole-file streams and the index-file probe.
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <vector>

#include "base/clean_content.hpp"
#include "core/config.hpp"
#include "base/async_queue.hpp"
#include "ssh/remote.hpp"
#include "base/utf8.hpp"
#include "viewer/routes.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
// Reads parked between ranges at once, and how long one waits for its next range.
constexpr std::size_t kMostParked = 2;
std::atomic<long long> g_parked_for_ms{2000};
// Ranges whose ends are remembered, to see that the next one follows on.
constexpr std::size_t kMostEnds = 16;

// A reader that went on past the range it answered, and where its next byte is in the file.
struct Parked {
  std::string key;
  std::uint64_t at = 0;
  std::shared_ptr<RemoteFileReader> reader;
  std::uint64_t stretch_start = 0, stretch_end = 0;
  std::uint64_t id = 0;
};

// Ranges that follow one another (a browser or a genome viewer reading a file in order) are
// answered from one reader that reads on ahead: each range then costs no command start and no
// round trip. A parked reader holds its lanes' bound at most, is ended when no range takes it
// soon, and gives its channels back at once when a command waits for one.
class ReadAhead {
 public:
  static ReadAhead& get() {
    static ReadAhead* store = [] {
      auto* s = new ReadAhead();
      remote::set_short_of_channels([s] { s->drop_all(); });
      return s;
    }();
    return *store;
  }

  // The parked reader whose next byte is `at` of `key`'s file, taken out of the store.
  std::optional<Parked> take(const std::string& key, std::uint64_t at) {
    std::lock_guard g(lock_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it)
      if (it->key == key && it->at == at) {
        Parked found = std::move(*it);
        parked_.erase(it);
        return found;
      }
    return std::nullopt;
  }

  // Whether a range from `start` follows the last one answered for `key`; notes where this one
  // ends.
  bool follows(const std::string& key, std::uint64_t start, std::uint64_t end) {
    std::lock_guard g(lock_);
    auto it = std::find_if(ends_.begin(), ends_.end(), [&](const auto& e) { return e.first == key; });
    const bool after = it != ends_.end() && it->second == start;
    if (it != ends_.end()) ends_.erase(it);
    ends_.emplace_back(key, end);
    if (ends_.size() > kMostEnds) ends_.erase(ends_.begin());
    return after;
  }

  void park(Parked parked, const asio::any_io_executor& ex) {
    std::vector<Parked> dropped;
    {
      std::lock_guard g(lock_);
      parked.id = ++ids_;
      const std::uint64_t id = parked.id;
      parked_.push_back(std::move(parked));
      while (parked_.size() > kMostParked) {
        dropped.push_back(std::move(parked_.front()));
        parked_.erase(parked_.begin());
      }
      auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(g_parked_for_ms.load()));
      timer->async_wait([this, id, timer](const boost::system::error_code&) { expire(id); });
    }
    for (auto& d : dropped) d.reader->abandon();
  }

  void drop_all(bool forget_ends = false) {
    std::vector<Parked> dropped;
    {
      std::lock_guard g(lock_);
      dropped.swap(parked_);
      if (forget_ends) ends_.clear();
    }
    for (auto& d : dropped) d.reader->abandon();
  }

 private:
  void expire(std::uint64_t id) {
    std::optional<Parked> gone;
    {
      std::lock_guard g(lock_);
      auto it = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.id == id; });
      if (it == parked_.end()) return;
      gone = std::move(*it);
      parked_.erase(it);
    }
    gone->reader->abandon();
  }

  std::mutex lock_;
  std::vector<Parked> parked_;
  std::vector<std::pair<std::string, std::uint64_t>> ends_;
  std::uint64_t ids_ = 0;
};

std::string read_key(const AppConfig& config, const std::string& path) {
  return fmt::format("{}@{}:{}\n{}", config.ssh_user, config.ssh_host, config.ssh_port, path);
}

// A remote file's bytes as a response body, from a reader whose first piece came already (so
// that a read that fails at once is answered as an error). A read that fails later ends the body
// short of its length: the client sees a cut body, never a whole one. A reader that reads on
// past the body is parked for the range that follows once the body's last byte is out of it.
class RemoteFileStream : public http::BodyStream {
 public:
  RemoteFileStream(std::shared_ptr<RemoteFileReader> reader, std::string first, std::optional<Parked> park = {},
                   std::optional<asio::any_io_executor> ex = {})
      : reader_(std::move(reader)), first_(std::move(first)), park_(std::move(park)), ex_(std::move(ex)) {
    park_if_done();
  }

  boost::asio::awaitable<std::optional<std::string>> next() override {
    if (auto ready = try_next()) co_return std::move(*ready);
    auto piece = co_await reader_->next();
    std::lock_guard g(lock_);
    co_return settle(std::move(piece));
  }

  std::optional<std::optional<std::string>> try_next() override {
    std::lock_guard g(lock_);
    if (abandoned_) return std::optional<std::string>{};
    if (first_) return std::exchange(first_, std::nullopt);
    if (done_) return std::optional<std::string>{};
    auto ready = reader_->try_next();
    if (!ready) return std::nullopt;
    return settle(std::move(*ready));
  }

  void abandon() override {
    std::lock_guard g(lock_);
    abandoned_ = true;
    // A parked reader is the next range's.
    if (!done_) reader_->abandon();
  }

 private:
  std::optional<std::string> settle(Remote<std::optional<std::string>> piece) {
    if (abandoned_ || !piece) return std::nullopt;
    park_if_done();
    return std::move(*piece);
  }

  // Parks the reader once the body is all out of it and it has more, and touches it no more.
  void park_if_done() {
    if (!park_ || done_ || abandoned_ || !reader_->at_limit()) return;
    done_ = true;
    if (!reader_->more()) return;
    park_->at = park_->stretch_start + reader_->passed();
    ReadAhead::get().park(std::move(*park_), *ex_);
    park_.reset();
  }

  std::mutex lock_;
  std::shared_ptr<RemoteFileReader> reader_;
  std::optional<std::string> first_;
  // Where the reader goes once the body is out of it.
  std::optional<Parked> park_;
  std::optional<asio::any_io_executor> ex_;
  bool done_ = false;
  bool abandoned_ = false;
};

}  // namespace

// The command runs on a strand of its own, so that the cancellation reaches it on the thread
// that uses its slot; the slot is bound before the client's departure can be heard of.
asio::awaitable<Remote<RemoteOutput>> run_while_wanted(const AppConfig& config, std::string command,
                                                       const http::Request& request) {
  struct Run {
    explicit Run(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal gone;
    AsyncQueue<Remote<RemoteOutput>> done;
  };
  auto run = std::make_shared<Run>(co_await asio::this_coro::executor);
  asio::co_spawn(run->strand, remote::run(config, std::move(command)),
                 asio::bind_cancellation_slot(run->gone.slot(),
                                              [run](std::exception_ptr e, Remote<RemoteOutput> out) {
                                                if (e) out = remote_failed("Task error: the command was given up");
                                                run->done.push_now(std::move(out));
                                              }));
  request.on_client_gone([run] {
    asio::post(run->strand, [run] { run->gone.emit(asio::cancellation_type::terminal); });
  });
  auto out = co_await run->done.pop();
  co_return out ? std::move(*out) : remote_failed("Task error: the command was given up");
}

namespace {

// The first piece of `reader` and the body's length: `count`, or with the host's size of the file
// no more than it holds from `start`.
asio::awaitable<Result<std::pair<std::string, std::uint64_t>>> first_piece(RemoteFileReader& reader,
                                                                           const std::string& path,
                                                                           std::uint64_t start, std::uint64_t count,
                                                                           bool to_real_end) {
  auto first = co_await reader.next();
  if (!first) co_return fail(std::move(first.error().text));
  std::uint64_t length = count;
  if (const auto size = reader.file_size(); to_real_end && size) length = *size > start ? std::min(count, *size - start) : 0;
  if ((!*first || (*first)->empty() || length == 0) && count > 0)
    co_return fail(fmt::format("SSH error: nothing to read at offset {} of {}", start, path));
  co_return std::pair{first->value_or(std::string{}), length};
}

}  // namespace

asio::awaitable<Result<RemoteBody>> open_remote_stream(const AppConfig& config, std::string path,
                                                       std::uint64_t start, std::uint64_t count, bool to_real_end) {
  auto reader = remote::stream(config, path, start, count, to_real_end);
  auto first = co_await first_piece(*reader, path, start, count, to_real_end);
  if (!first) co_return fail(std::move(first.error()));
  co_return RemoteBody{std::make_shared<RemoteFileStream>(std::move(reader), std::move(first->first)), first->second};
}

void forget_reads_ahead() { ReadAhead::get().drop_all(true); }
void set_read_ahead_wait(std::chrono::milliseconds wait) { g_parked_for_ms = wait.count(); }

asio::awaitable<Result<RemoteBody>> open_remote_range(const AppConfig& config, std::string path, std::uint64_t start,
                                                      std::uint64_t count, std::uint64_t file_size) {
  auto& ahead = ReadAhead::get();
  const std::string key = read_key(config, path);
  const std::uint64_t end = start + count;
  const bool follows = ahead.follows(key, start, end);
  auto parked = ahead.take(key, start);
  // One opened for a shorter listing of the file cannot answer all of the range, nor can one
  // whose reads failed while it waited (its connection lost, a cancel).
  if (parked && (end > parked->stretch_end || parked->reader->failed())) {
    parked->reader->abandon();
    parked.reset();
  }
  // A large range from the file's start, or one that follows the last, reads on to the end of
  // the file as it was listed: what is read and not asked for is the lanes' bound at most.
  const bool was_parked = parked.has_value();
  if (!parked && (follows || start == 0) && file_size > end && count >= kMiB) {
    parked = Parked{key, start, remote::stream(config, path, start, file_size - start, true), start, file_size};
  }
  if (!parked) co_return co_await open_remote_stream(config, std::move(path), start, count, true);
  auto reader = parked->reader;
  reader->pass_on_up_to(reader->passed() + count);
  auto first = co_await first_piece(*reader, path, start, count, true);
  // Nor one that waited and fails at once; a new one's failure is the answer.
  if (!first && was_parked) co_return co_await open_remote_stream(config, std::move(path), start, count, true);
  if (!first) co_return fail(std::move(first.error()));
  auto stream = std::make_shared<RemoteFileStream>(std::move(reader), std::move(first->first), std::move(parked),
                                                   co_await asio::this_coro::executor);
  co_return RemoteBody{std::move(stream), first->second};
}

namespace {

// Digits with an optional "+"; anything else (or an overflow) gives 0.
std::uint64_t read_size(std::string_view s) {
  s = trim_unicode_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint64_t read_decimal_size(std::string_view text) { return read_size(text); }

std::vector<std::string> sidecar_candidates(std::string_view remote_path, std::string_view ext) {
  std::vector<std::string> out;
  const auto exts = sidecar_index_exts(ext);
  if (exts.empty()) return out;
  // The stem drops the file name's last extension; a name without "." keeps the whole path, so
  // every candidate stays in the data file's own directory.
  const size_t slash = remote_path.rfind('/');
  const size_t dot = remote_path.rfind('.');
  const bool has_dot = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  const std::string_view stem = has_dot ? remote_path.substr(0, dot) : remote_path;
  for (const auto& x : exts) {
    out.push_back(fmt::format("{}.{}", remote_path, x));
    if (stem != remote_path) out.push_back(fmt::format("{}.{}", stem, x));
  }
  return out;
}

std::vector<SidecarIndex> parse_sidecar_output(std::string_view output) {
  std::vector<SidecarIndex> found;
  const std::string text = clean_content(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_unicode_space(line);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    const std::string_view path = line.substr(0, tab);
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) continue;
    found.push_back({std::string(name), std::string(path), read_size(line.substr(tab + 1))});
  }
  return found;
}

asio::awaitable<std::vector<SidecarIndex>> find_sidecar_indexes(std::string remote_path, std::string ext,
                                                                 AppConfig config) {
  const auto candidates = sidecar_candidates(remote_path, ext);
  if (candidates.empty()) co_return std::vector<SidecarIndex>{};
  std::string command;
  for (const auto& c : candidates) {
    if (!command.empty()) command += "; ";
    // Tested and sized by its operand, named as it is.
    command += fmt::format(
        "[ -f {0} ] && printf '%s\\t%s\\n' {1} \"$(stat -L -c%s -- {0} 2>/dev/null || stat -L -f%z -- {0} 2>/dev/null)\"",
        quote_path(c), quote_word(c));
  }
  auto out = co_await remote::run_in_shell(config, std::move(command), false);
  if (!out) co_return std::vector<SidecarIndex>{};
  co_return parse_sidecar_output(out->output);
}

}  // namespace brindlex::viewer
