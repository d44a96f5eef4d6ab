#include "tools/authoring_remote.hpp"

#include "core/blocking.hpp"
#include "core/clean_content.hpp"
#include "core/shell_escape.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {

boost::asio::awaitable<Result<std::string>> read_remote_bytes(const BrindlexServer& server, std::string path) {
  auto result = co_await ssh_run(server, "base64 -- " + shell_quote(path));
  if (!result) co_return fail(std::move(result.error()));
  if (result->exit_status != 0)
    co_return fail("Failed to read: " + std::string(trim_unicode_space(result->output)));
  co_return decode_base64_output(result->output);
}

boost::asio::awaitable<Result<SshOutput>> ssh_run_with_input(const BrindlexServer& server, std::string command,
                                                             std::string input) {
  AppConfig config = co_await load_settings(server);
  auto task = [config = std::move(config), command = std::move(command), input = std::move(input)]() -> Result<SshOutput> {
    try {
      return ssh_exec(config, command, input);
    } catch (const std::exception& e) {
      return fail(std::string("Task error: ") + e.what());
    }
  };
  auto result = co_await run_blocking(std::move(task));
  if (!result) co_return result;
  result->output = clean_content(result->output);
  co_return result;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace brindlex
