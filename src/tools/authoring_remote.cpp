/*
 * Fetches a remote file's bytes by running base64 on the host and decoding its output here.
 */
#include "tools/authoring_remote.hpp"
#include "core/config.hpp"

#include "base/clean_content.hpp"
#include "base/shell_escape.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {

boost::asio::awaitable<Remote<std::string>> read_remote_bytes(const AppConfig& config, std::string path) {
  auto result = co_await remote::run(config, "base64 -- " + quote_path(path));
  if (!result) co_return pass_up(result);
  // On a non-zero status the output is the error text, so it must not reach the decoder.
  if (result->exit_status != 0)
    co_return remote_failed("Failed to read: " + std::string(trim_unicode_space(caller_form(result->output, path))));
  auto bytes = decode_base64_output(result->output);
  if (!bytes) co_return remote_failed(std::move(bytes.error()));
  co_return std::move(*bytes);
}

}  // namespace brindlex
