#include "tools/authoring_remote.hpp"

#include "core/blocking.hpp"
#include "core/clean_content.hpp"
#include "core/shell_escape.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {

boost::asio::awaitable<Result<std::string>> read_remote_bytes(const AppConfig& config, std::string path) {
  auto result = co_await ssh_run(config, "base64 -- " + quote_word(path));
  if (!result) co_return fail(std::move(result.error()));
  if (result->exit_status != 0)
    co_return fail("Failed to read: " + std::string(trim_unicode_space(result->output)));
  co_return decode_base64_output(result->output);
}

boost::asio::awaitable<Result<RemoteOutput>> ssh_run_with_input(const AppConfig& config, std::string command,
                                                             std::string input) {
  require_ssh_host(config);
  auto task = [config, command = std::move(command), input = std::move(input)]() -> Result<RemoteOutput> {
    try {
      return ssh_exec(config, command, input);
    } catch (const std::exception& e) {
      return fail(std::string("Task error: ") + e.what());
    }
  };
  auto result = co_await run_blocking(std::move(task));
  throw_if_never_ran(result);
  if (!result) co_return result;
  result->output = clean_content(result->output);
  co_return result;
}

}  // namespace brindlex
