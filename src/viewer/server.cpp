#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include "base/random.hpp"
#include "base/atomic_file.hpp"
#include "base/exit_cleanup.hpp"
#include "base/async_queue.hpp"
#include "base/blocking.hpp"
#include "http/server.hpp"
#include "base/platform.hpp"
#include "viewer/routes.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Made on first use and never destroyed: the server thread may still read it while the process
// exits.
Cell<std::string>& plugins_dir_cell() {
  static auto* cell = new Cell<std::string>;
  return *cell;
}

namespace {

// The running server: never stopped, so it ends with the process.
struct ViewerHandle {
  std::shared_ptr<http::Server> server;
  std::uint16_t port = 0;
};

std::mutex& viewer_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<ViewerHandle>& viewer_cell() {
  static auto* v = new std::optional<ViewerHandle>;
  return *v;
}

// The executor the server runs on: two threads of their own that live as long as the process,
// so the server outlives the runtime of whichever tool call started it.
asio::io_context& viewer_context() {
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context;
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
    (void)guard;
    for (int i = 0; i < 2; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::Response forbidden(std::string_view why) {
  return http::make_response(bhttp::status::forbidden, std::string(why), "text/plain; charset=utf-8");
}

std::string cookie_name(std::uint16_t port) { return fmt::format("brindlex_viewer_{}", port); }

std::optional<std::string_view> cookie_value(const http::Request& request, std::string_view name) {
  for (auto it = request.find(bhttp::field::cookie); it != request.end() && it->name() == bhttp::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// A hand-off code the browser has not redeemed yet, and the file that carries it.
// How an opening ends for the tool that asked: the opener's own exit, or the browser coming for
// the hand-off first (an opener that launches the browser may wait on it until it is closed).
using Opening = AsyncQueue<Result<void>>;

struct Handoff {
  std::string code;
  std::filesystem::path file;
  std::chrono::steady_clock::time_point deadline;
  int exit_slot = -1;
  std::shared_ptr<Opening> opening;
};
constexpr std::size_t kMaxHandoffs = 16;

Cell<std::vector<Handoff>>& handoffs() {
  static auto* cell = new Cell<std::vector<Handoff>>;
  return *cell;
}
std::atomic<std::int64_t>& handoff_lifetime_ms() {
  static std::atomic<std::int64_t> ms{120'000};
  return ms;
}

void discard(const Handoff& h) {
  std::error_code ec;
  std::filesystem::remove(h.file, ec);
  exit_cleanup::forget(h.exit_slot);
}

// Takes the hand-off out of the list when `pick` chooses it; returns it.
template <class Pick>
std::optional<Handoff> take_handoff(Pick pick) {
  auto taken = handoffs().with([&](std::vector<Handoff>& list) -> std::optional<Handoff> {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!pick(*it)) continue;
      Handoff h = std::move(*it);
      list.erase(it);
      return h;
    }
    return std::nullopt;
  });
  if (taken) discard(*taken);
  return taken;
}

// One use, before its deadline. Whatever the outcome the code is spent.
bool redeem_handoff(std::string_view code) {
  auto taken = take_handoff([code](const Handoff& h) { return same_secret(h.code, code); });
  const bool in_time = taken && std::chrono::steady_clock::now() < taken->deadline;
  // A browser refused for coming late has not opened the viewer.
  if (in_time && taken->opening) taken->opening->push_now(Result<void>{});
  return in_time;
}

http::Response handoff_refused() {
  http::Response r = http::make_response(
      bhttp::status::forbidden,
      "<!doctype html><meta charset=\"utf-8\"><title>Brindlex Viewer</title>\n"
      "<p>This link has already been used or has expired. Run the tool again to open the viewer.</p>\n",
      "text/html; charset=utf-8");
  r.message.set(bhttp::field::cache_control, "no-store");
  return r;
}

// Host, Origin and cookie (or a hand-off code, traded for it), before any route runs.
asio::awaitable<http::Response> access_check(std::uint16_t port, http::Request& request, const http::Handler& next) {
  const std::string host_ip = fmt::format("127.0.0.1:{}", port), host_name = fmt::format("localhost:{}", port);
  const std::string_view host = request[bhttp::field::host];
  if (host != host_ip && host != host_name) co_return forbidden("Forbidden: unexpected Host header");
  if (request.method() == bhttp::verb::post) {
    auto origin = request.find(bhttp::field::origin);
    if (origin != request.end() && origin->value() != "http://" + host_ip && origin->value() != "http://" + host_name)
      co_return forbidden("Forbidden: cross-origin request");
  }
  const std::string& token = access_token();
  auto cookie = cookie_value(request, cookie_name(port));
  const bool has_cookie = cookie && same_secret(*cookie, token);
  auto target = boost::urls::parse_origin_form(request.target());
  if (target && request.method() == bhttp::verb::get) {
    auto params = target->params();
    auto found = params.find("code");
    if (found != params.end()) {
      const bool redeemed = (*found).has_value && redeem_handoff((*found).value);
      // A spent code still leads on a browser that holds the cookie (the back button).
      if (!redeemed && !has_cookie) co_return handoff_refused();
      // Trade the code for the cookie and go on to the same address without it. A page of the
      // viewer's own makes the next step, so the browser sends the SameSite cookie with it
      // even when the hand-off file (another site) started the navigation.
      boost::urls::url clean(*target);
      clean.params().erase("code");
      const std::string location = std::string(clean.buffer());
      http::Response r = http::make_response(
          bhttp::status::ok,
          fmt::format("<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url={0}\">"
                      "<title>Brindlex Viewer</title><a href=\"{0}\">Brindlex Viewer</a>\n",
                      location),
          "text/html; charset=utf-8");
      if (redeemed)
        r.message.set(bhttp::field::set_cookie,
                      fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", cookie_name(port), token));
      r.message.set(bhttp::field::cache_control, "no-store");
      r.message.set("Referrer-Policy", "no-referrer");
      co_return r;
    }
  }
  if (!has_cookie) co_return forbidden("Forbidden: open the viewer from Brindlex");
  co_return co_await next(request);
}

std::vector<RouteSet>& route_sets() {
  static auto* sets = new std::vector<RouteSet>;
  return *sets;
}

BrowserOpener& opener_slot() {
  static auto* o = new BrowserOpener;
  return *o;
}
std::mutex& opener_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Where native, snap and Flatpak browsers can all read a page: the download folder. Without
// one, the runtime directory (else beside the settings), which only a native browser reads.
std::filesystem::path handoff_dir() {
  std::error_code ec;
  if (auto downloads = platform::downloads_dir(); downloads && std::filesystem::is_directory(*downloads, ec))
    return *downloads;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    if (std::filesystem::is_directory(rt, ec)) return rt;
  }
  if (auto app = platform::app_data_dir()) return *app / "brindlex-app";
  return std::filesystem::temp_directory_path();
}

}  // namespace

void add_route_set(RouteSet routes) {
  std::lock_guard lock(viewer_mutex());
  route_sets().push_back(std::move(routes));
}

const std::string& access_token() {
  static const std::string* token = new std::string(random_base64url(32));
  return *token;
}

asio::awaitable<Result<std::uint16_t>> ensure_server(std::string plugins_dir) {
  // Held across the whole start (nothing in it suspends), so concurrent first calls bind once.
  std::lock_guard lock(viewer_mutex());
  auto& viewer = viewer_cell();
  if (viewer) co_return viewer->port;
  plugins_dir_cell().set(plugins_dir);

  auto& ctx = viewer_context();
  tcp::acceptor acceptor(ctx);
  boost::system::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("Failed to bind: " + ec.message());
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_return fail("Failed to get addr: " + ec.message());
  }
  const std::uint16_t port = local.port();

  // The router lives as long as the server: for the rest of the process.
  auto* router = new http::Router;
  add_viewer_routes(*router);
  for (const RouteSet& add : route_sets()) add(*router);
  router->layer([port](http::Request& r, const http::Handler& next) { return access_check(port, r, next); });
  auto server = std::make_shared<http::Server>(std::move(acceptor), router->handler());
  asio::co_spawn(ctx, server->serve(), asio::detached);
  viewer = ViewerHandle{server, port};
  co_return port;
}

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

void set_handoff_lifetime(std::chrono::milliseconds lifetime) { handoff_lifetime_ms() = lifetime.count(); }

asio::awaitable<Result<void>> open_viewer_page(std::uint16_t port, std::string_view path) {
  const std::string code = random_base64url(32);
  const std::string target = fmt::format("http://127.0.0.1:{}{}?code={}", port, path, code);
  // The name is random too, but not the code: the opener's arguments show the name.
  const std::filesystem::path file = handoff_dir() / fmt::format("brindlex-open-viewer-{}.html", random_base64url(12));
  const std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>Brindlex Viewer</title>\n"
      "<a href=\"{0}\">Open the Brindlex viewer</a>\n",
      target);
  const auto lifetime = std::chrono::milliseconds(handoff_lifetime_ms().load());
  auto opening = std::make_shared<Opening>();
  Handoff handoff{code, file, std::chrono::steady_clock::now() + lifetime, exit_cleanup::remember(file), opening};
  auto write = [file, page] {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    return write_file_atomic(file, page, 0600);
  };
  if (auto written = co_await run_blocking(write); !written) {
    discard(handoff);
    co_return fail(written.error());
  }
  std::vector<Handoff> dropped = handoffs().with([&](std::vector<Handoff>& list) {
    list.push_back(handoff);
    std::vector<Handoff> oldest;
    while (list.size() > kMaxHandoffs) {
      oldest.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
    return oldest;
  });
  for (const Handoff& h : dropped) discard(h);
  // Removed at the deadline whether or not the browser came.
  auto timer = std::make_shared<asio::steady_timer>(viewer_context(), lifetime);
  timer->async_wait([timer, code](const boost::system::error_code&) {
    take_handoff([&code](const Handoff& h) { return h.code == code; });
  });

  BrowserOpener opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = opener_slot();
  }
  Result<void> opened;
  if (opener) {
    opened = opener(file.string());
  } else if (auto started = platform::start_with_system(file.string()); !started) {
    opened = fail(started.error());
  } else {
    // xdg-open is reaped in the background; the answer waits only until it ends or the browser comes.
    asio::co_spawn(
        viewer_context(),
        [pid = *started, opening]() -> asio::awaitable<void> {
          opening->push_now(co_await run_blocking([pid] { return platform::wait_for_opener(pid); }));
        },
        asio::detached);
    auto ended = co_await opening->pop();
    opened = ended ? std::move(*ended) : Result<void>(fail("the opening was given up"));
  }
  // Nothing is left behind for a browser that never comes.
  if (!opened) take_handoff([&code](const Handoff& h) { return h.code == code; });
  co_return opened;
}

Result<std::string> read_handoff_target(const std::string& handoff_file) {
  auto text = read_whole_file(handoff_file);
  if (!text) return fail(text.error());
  const std::string marker = "url=";
  auto at = text->find(marker);
  if (at == std::string::npos) return fail("no address in the hand-off file");
  at += marker.size();
  auto end = text->find('"', at);
  return text->substr(at, end - at);
}

}  // namespace brindlex::viewer
