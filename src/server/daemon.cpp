#include "server/daemon.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/blocking.hpp"
#include "core/config.hpp"
#include "http/server.hpp"
#include "base/log.hpp"
#include "core/token.hpp"
#include "mcp/http_transport.hpp"
#include "server/request_checks.hpp"
#include "server/tool_table.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

void record_failure(DaemonState& state, DaemonFailure::Step step, std::string message) {
  std::lock_guard lock(state.mutex);
  if (!state.failure) state.failure = DaemonFailure{step, std::move(message)};
}

std::string display(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// Binds and listens at one port; the error code says why not.
tcp::acceptor try_bind(asio::any_io_executor ex, std::uint16_t port, boost::system::error_code& ec) {
  tcp::acceptor acceptor(ex);
  acceptor.open(tcp::v4(), ec);
  if (ec) return acceptor;
  // A restarted daemon takes back its port while the old connections are still closing.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return acceptor;
  acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return acceptor;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

// The daemon's main routine on its runtime.
asio::awaitable<void> daemon_run(std::shared_ptr<DaemonState> state, std::uint16_t port,
                                 std::shared_ptr<mcp::SessionSignal> cancel, DaemonOptions options,
                                 std::vector<asio::any_io_executor> loops) {
  // Named work items: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto load_token = [] { return load_or_create_mcp_token(); };
  auto token = co_await run_blocking(load_token);
  if (!token) {
    record_failure(*state, DaemonFailure::Step::Token, token.error());
    co_return;
  }
  asio::any_io_executor listen_on = co_await asio::this_coro::executor;
  if (!loops.empty()) listen_on = loops.front();
  auto listener = bind_with_fallback(listen_on, port);
  if (!listener) {
    record_failure(*state, DaemonFailure::Step::Start, listener.error());
    co_return;
  }
  boost::system::error_code ec;
  const std::uint16_t bound = listener->local_endpoint(ec).port();
  auto record_port = [bound] {
    // A settings file that cannot be read is left for the user to mend: served with the defaults.
    if (auto usable = AppConfig::check_file(); !usable) {
      log::warn(kDaemonTarget, "the settings file cannot be read; serving with the defaults, saving nothing",
                {{"error", usable.error()}});
      return 0;
    }
    AppConfig config = AppConfig::load();
    if (config.mcp_actual_port != bound) {
      config.mcp_actual_port = bound;
      (void)config.save();  // the daemon serves anyway; the setting keeps its old value
    }
    return 0;
  };
  co_await run_blocking(record_port);
  {
    std::lock_guard lock(state->mutex);
    state->info = McpServerInfo{fmt::format("http://127.0.0.1:{}/mcp", bound), *token, bound, port};
  }
  auto served = co_await run_mcp_http_server(std::move(*listener), *token, cancel, options, std::move(loops));
  if (!served) log::error(kDaemonTarget, "MCP HTTP server exited with error", {{"error", served.error()}});
  std::lock_guard lock(state->mutex);
  state->info.reset();
}

void daemon_thread(std::shared_ptr<DaemonState> state, std::uint16_t port, std::shared_ptr<mcp::SessionSignal> cancel,
                   DaemonOptions options) {
  // The kernel keeps 15 characters of a thread name.
  prctl(PR_SET_NAME, "brindlex-mcp-daemon", 0, 0, 0);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Tool calls run on the multi-threaded runtime. Connections and the sessions' serving loops
  // are spread over contexts of one thread each, where a request, its short answer and the
  // write follow each other without waking another thread.
  std::unique_ptr<asio::io_context> runtime;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> workers;
  auto drive = [](asio::io_context& context) {
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception&) {
        // a task's fault ends that task only
      }
    }
  };
  try {
    runtime = std::make_unique<asio::io_context>(static_cast<int>(threads));
  } catch (const std::exception& e) {
    record_failure(*state, DaemonFailure::Step::Start, std::string("failed to build the async runtime: ") + e.what());
    return;
  }
  // The loops live until the daemon's routine is over, then until their last connection ends.
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  auto guards = std::make_shared<std::vector<Guard>>();
  std::vector<asio::any_io_executor> serving;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      auto context = std::make_unique<asio::io_context>(1);
      guards->push_back(asio::make_work_guard(*context));
      workers.emplace_back([&drive, c = context.get()] { drive(*c); });
      serving.push_back(context->get_executor());
      loops.push_back(std::move(context));
    } catch (const std::exception&) {
      if (guards->size() > loops.size()) guards->pop_back();
      break;  // fewer loops; with none, everything is served on the runtime
    }
  }
  asio::co_spawn(*runtime, daemon_run(state, port, cancel, options, std::move(serving)),
                 [guards](std::exception_ptr) {
                   for (auto& g : *guards) g.reset();
                 });
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { drive(*runtime); });
  } catch (const std::exception&) {
    // Fewer workers than wanted: the ones started, and this thread, still drive the runtime.
  }
  drive(*runtime);
  // run() returns on every thread only once no task is left: remote commands still running on
  // the blocking pool keep their task, and so the runtime, alive until they return.
  for (auto& w : workers) w.join();
}

}  // namespace

Result<tcp::acceptor> bind_with_fallback(asio::any_io_executor executor, std::uint16_t port) {
  const unsigned base = port == 0 ? kDefaultMcpPort : port;
  for (int i = 0; i < kPortAttempts; ++i) {
    const auto candidate = static_cast<std::uint16_t>(std::min(base + static_cast<unsigned>(i), 65535u));
    boost::system::error_code ec;
    tcp::acceptor acceptor = try_bind(executor, candidate, ec);
    if (ec == asio::error::address_in_use) continue;
    if (ec) return fail(ec.message());
    acceptor.local_endpoint(ec);
    if (ec) return fail(ec.message());
    return acceptor;
  }
  boost::system::error_code ec;
  tcp::acceptor acceptor = try_bind(executor, 0, ec);
  if (!ec) acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

asio::awaitable<Result<void>> run_mcp_http_server(tcp::acceptor listener, std::string token,
                                                  std::shared_ptr<mcp::SessionSignal> cancel, DaemonOptions options,
                                                  std::vector<asio::any_io_executor> loops) {
  // Connections, and the serving loops of the sessions they open, run on the loops (by default
  // on strands of the listener's executor); tool calls on the runtime of the calling task.
  auto executor = listener.get_executor();
  auto tasks = co_await asio::this_coro::executor;
  // Every session's server object is built from this copy, read once per daemon.
  auto load_config = [] { return AppConfig::load(); };
  const AppConfig config = co_await run_blocking(load_config);
  auto service = mcp::StreamableHttpService::create(
      executor,
      [config]() -> std::shared_ptr<const mcp::ServerHandler> {
        return std::make_shared<const BrindlexHandler>(std::make_shared<const ToolSet>(config));
      },
      mcp::HttpTransportOptions{options.keep_alive, options.retry, options.session_queue, tasks,
                                options.session_idle, options.max_sessions});

  auto router = std::make_shared<http::Router>();
  router->route_any("/mcp", [service](http::Request& r) { return service->handle(r); });
  router->route(bhttp::verb::get, "/health", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::make_response(bhttp::status::ok, "ok", "text/plain; charset=utf-8");
  });
  auto bearer = std::make_shared<const BearerToken>(token);
  router->layer([bearer](http::Request& r, const http::Handler& next) { return auth_middleware(*bearer, r, next); });
  router->layer([](http::Request& r, const http::Handler& next) { return logging_middleware(r, next); });

  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) {
    service->close_all();
    co_return fail(ec.message());
  }
  log::info(kServerTarget, "MCP HTTP server listening", {{"addr", display(local)}});

  http::ServerOptions server_options;
  server_options.connection_executors = std::move(loops);
  auto server = std::make_shared<http::Server>(std::move(listener), router->handler(), std::move(server_options));
  std::weak_ptr<http::Server> weak_server = server;
  std::weak_ptr<mcp::StreamableHttpService> weak_service = service;
  cancel->on_fire([weak_server, weak_service] {
    // Sessions first: their open event streams end, so their connections can finish.
    if (auto s = weak_service.lock()) s->close_all();
    if (auto s = weak_server.lock()) s->stop();
  });
  co_await server->serve();
  service->close_all();
  log::info(kServerTarget, "MCP HTTP server stopped");
  co_return Result<void>{};
}

McpDaemonHandle::McpDaemonHandle(std::shared_ptr<DaemonState> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

McpDaemonHandle McpDaemonHandle::start(std::uint16_t port) { return start(port, DaemonOptions{}); }

McpDaemonHandle McpDaemonHandle::start(std::uint16_t port, DaemonOptions options) {
  auto state = std::make_shared<DaemonState>();
  state->cancel = std::make_shared<mcp::SessionSignal>();
  std::thread thread;
  try {
    thread = std::thread(daemon_thread, state, port, state->cancel, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "spawn MCP daemon thread: %s\n", e.what());
    std::abort();
  }
  return McpDaemonHandle(std::move(state), std::move(thread));
}

McpDaemonHandle& McpDaemonHandle::operator=(McpDaemonHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

McpDaemonHandle::~McpDaemonHandle() {
  shutdown();
  join();
}

void McpDaemonHandle::join() {
  if (thread_.joinable()) thread_.join();
}

bool McpDaemonHandle::is_settled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->info.has_value() || state_->failure.has_value();
}

std::optional<McpServerInfo> McpDaemonHandle::info() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->info;
}

std::optional<DaemonFailure> McpDaemonHandle::failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

void McpDaemonHandle::shutdown() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->cancel->fire();
}

}  // namespace brindlex
