#include "tools/authoring_remote.hpp"
#include "core/config.hpp"

#include "base/clean_content.hpp"
#include "base/shell_escape.hpp"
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
  co_return unless_never_ran(co_await ssh_run_checked(config, std::move(command), std::move(input)));
}

}  // namespace brindlex
