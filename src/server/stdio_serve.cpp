#include "server/stdio_serve.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ssh/pool.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_transport.hpp"
#include "server/tool_table.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {
namespace asio = boost::asio;

Result<void> serve_stdio(AppConfig config) {
  // A client that goes away must not kill the process mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  // The protocol keeps private copies of the standard streams (not inherited by child
  // processes); descriptor 1 then points at standard error so that a stray write from anywhere
  // cannot corrupt the message stream.
  int in_fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in_fd < 0 || out_fd < 0) return fail(fmt::format("failed to open standard streams: {}", std::strerror(errno)));
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Likewise no child process may read the client's input from under the session.
  if (int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }

  // Never destroyed: a tool still running on the blocking pool when the session ends may post
  // its completion here after the runtime stopped, which must find a live context. The tool
  // calls run on the multi-threaded runtime; the serving loop (reading, short answers) on a
  // context of one thread, where a read, its answer and the write follow each other with no
  // switch between threads.
  asio::io_context* runtime = nullptr;
  asio::io_context* loop = nullptr;
  std::vector<std::thread> threads;
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  try {
    runtime = new asio::io_context(static_cast<int>(count));
    loop = new asio::io_context(1);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to create runtime: {}", e.what()));
  }
  auto work = asio::make_work_guard(*runtime);
  auto loop_work = asio::make_work_guard(*loop);
  auto stop = [&] {
    work.reset();
    loop_work.reset();
    runtime->stop();
    loop->stop();
    for (auto& t : threads) t.join();
  };
  try {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([runtime] { runtime->run(); });
    threads.emplace_back([loop] { loop->run(); });
  } catch (const std::exception& e) {
    stop();
    return fail(fmt::format("failed to create runtime: {}", e.what()));
  }

  auto server = std::make_shared<const ToolSet>(std::move(config));
  auto handler = std::make_shared<const BrindlexHandler>(server);
  auto transport = std::make_shared<mcp::StdioTransport>(in_fd, out_fd);

  auto done = asio::co_spawn(*loop, mcp::serve(handler, transport, nullptr, runtime->get_executor()), asio::use_future);
  Result<void> result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = fail(e.what());
  }

  // The client has gone: nobody will read the answers of the calls still running. Closing their
  // channels ends their commands on the host; what has not ended by then is left to the exit.
  ssh::cancel_running_commands(std::chrono::milliseconds(1500));
  stop();
  return result;
}

}  // namespace brindlex
