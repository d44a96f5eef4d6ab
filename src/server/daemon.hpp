#pragma once
// The MCP daemon: MCP's Streamable HTTP transport at "/mcp" and a health check at "/health" on
// 127.0.0.1, served by a thread of its own with its own runtime, for as long as its handle
// wants. The desktop application holds the handle; nothing else starts a daemon.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "base/result.hpp"
#include "mcp/session.hpp"

namespace brindlex {

inline constexpr std::uint16_t kDefaultMcpPort = 47823;
inline constexpr int kPortAttempts = 20;

// What a running daemon publishes; callers always get a copy.
struct McpServerInfo {
  std::string url;     // "http://127.0.0.1:{bound_port}/mcp"
  std::string token;   // the access token the daemon accepts
  std::uint16_t bound_port = 0;
  std::uint16_t configured_port = 0;  // as passed to start(), 0 included

  bool operator==(const McpServerInfo&) const = default;
};

struct DaemonFailure {
  enum class Step { Token, Start };
  Step step;
  std::string message;
};

// Shared by the handle and the daemon thread; one mutex guards all of it. Nothing that blocks
// runs under the lock.
struct DaemonState {
  std::mutex mutex;
  std::optional<DaemonFailure> failure;  // set at most once, just before the thread ends
  std::optional<McpServerInfo> info;     // while bound and serving
  std::shared_ptr<mcp::SessionSignal> cancel;
};

// Settings the desktop never changes; tests shorten them.
struct DaemonOptions {
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds retry{3000};
  size_t session_queue = 16;
  // Sessions idle this long end, and beyond this many the least recently used (tests shorten it).
  std::chrono::milliseconds session_idle{std::chrono::minutes(30)};
  size_t max_sessions = 1000;
};

class McpDaemonHandle {
 public:
  // Starts the thread "brindlex-mcp-daemon" and returns at once; binding happens on that thread,
  // from `port` upwards (0: from 47823). Failures inside are recorded, not returned. When the
  // thread cannot be created the program stops.
  static McpDaemonHandle start(std::uint16_t port);
  static McpDaemonHandle start(std::uint16_t port, DaemonOptions options);

  McpDaemonHandle(McpDaemonHandle&&) noexcept = default;
  McpDaemonHandle& operator=(McpDaemonHandle&& other) noexcept;
  McpDaemonHandle(const McpDaemonHandle&) = delete;
  McpDaemonHandle& operator=(const McpDaemonHandle&) = delete;
  // shutdown(), then waits for the daemon thread to end (running remote commands included).
  ~McpDaemonHandle();

  // True once the information is published or a start failure recorded.
  bool is_settled() const;
  std::optional<McpServerInfo> info() const;
  std::optional<DaemonFailure> failure() const;
  // Cancels the daemon and returns at once; repeating it changes nothing.
  void shutdown() const;

 private:
  McpDaemonHandle(std::shared_ptr<DaemonState> state, std::thread thread);
  void join();

  std::shared_ptr<DaemonState> state_;
  std::thread thread_;
};

// Binds 127.0.0.1 at `port` (0: 47823), moving up while the address is in use, 20 attempts
// capped at 65535, then at a port the system picks. Any other error ends the scan.
Result<boost::asio::ip::tcp::acceptor> bind_with_fallback(boost::asio::any_io_executor executor, std::uint16_t port);

// Serves "/mcp" and "/health" on the listener until `cancel` fires, then stops gracefully.
// Connections are spread over `loops` (contexts of one thread each; none: strands of the
// listener's executor); tool calls run on the executor of the calling task.
boost::asio::awaitable<Result<void>> run_mcp_http_server(boost::asio::ip::tcp::acceptor listener, std::string token,
                                                         std::shared_ptr<mcp::SessionSignal> cancel,
                                                         DaemonOptions options = {},
                                                         std::vector<boost::asio::any_io_executor> loops = {});

}  // namespace brindlex
