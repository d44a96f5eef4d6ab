#include "tools/remote_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/blocking.hpp"
#include "base/clean_content.hpp"
#include "base/random.hpp"
#include "base/shell_escape.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
constexpr int kWriteAttempts = 3;



asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The line breaks of base64's output (and any other white space) vanish before strict decoding.
std::string without_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    // An ill-formed byte counts as one character that is not white space.
    const auto cp = next_code_point(text, i);
    if (!cp) ++i;
    if (!cp || !is_unicode_space(*cp)) out.append(text.substr(at, i - at));
  }
  return out;
}

// The folder part of a path, with its "/": empty for a bare name.
std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

Result<std::uint64_t> write_local(const std::filesystem::path& path, const std::string& bytes) {
  auto cannot = [&](int err) { return fail(fmt::format("Cannot write '{}': {}", path.string(), std::strerror(err))); };
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return cannot(errno);
  std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
  int err = written == bytes.size() ? 0 : errno;
  if (std::fclose(file) != 0 && err == 0) err = errno;
  if (err != 0) return cannot(err);
  return bytes.size();
}

}  // namespace

// ---- pure pieces -------------------------------------------------------------------------

std::string random_tag() { return random_hex(8); }

std::string pipelines_base(const AppConfig& config) {
  std::string base = AppConfig::resolve_path(config.repo_path, config.pipelines_dir);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string output_base(const AppConfig& config) {
  std::string base = AppConfig::resolve_path(config.repo_path, config.output_dir);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string pipeline_name_of_image(std::string_view image_name) {
  if (image_name.starts_with("brindlex-")) image_name.remove_prefix(9);
  return std::string(image_name.substr(0, image_name.find(':')));
}

Result<std::string> decode_base64_output(std::string_view text) {
  auto bytes = base64_decode(without_unicode_space(text));
  if (!bytes) return fail("Base64 decode error: " + bytes.error());
  return bytes;
}

std::string sibling_temp_path(std::string_view path, std::string_view suffix) {
  constexpr std::size_t kNameMax = 255;
  const auto slash = path.rfind('/');
  const std::size_t name_size = slash == std::string_view::npos ? path.size() : path.size() - slash - 1;
  if (name_size + suffix.size() <= kNameMax) return std::string(path) + std::string(suffix);
  return std::string(folder_of(path)) + std::string(suffix);
}

std::string write_temp_path(std::string_view path) {
  return std::string(folder_of(path)) + std::string(kWriteTempPrefix) + random_base64url(6).substr(0, 6);
}

std::string write_file_command(std::string_view path, std::string_view tmp_path, std::uint64_t size,
                               std::string_view parent) {
  const std::string tmp = quote_path(tmp_path);
  const std::string_view folder = folder_of(tmp_path);
  const std::string find_folder = folder.empty() ? std::string(".") : quote_path(folder);
  // Left-overs of writes whose shell was killed (with its connection: no trap runs then) go with
  // the next write into the folder; one a minute old is no write that still runs: data keeps
  // its file's time fresh, and a link that carries none is given up well before. The glob alone
  // looks first, so a folder without any costs no process.
  // Every exit but the kill removes this write's own temporary file; a connection lost mid-way
  // ends the input early, and the size check keeps a short file from being moved into place.
  // head takes exactly the content's bytes where it reads no further than asked (GNU's): the end
  // line read right after them shows the content whole without a wc. Where it is not there (a
  // head that read ahead, an input cut short) the file's size is counted.
  return fmt::format(
      "{0}for _o in {1}{2}; do [ -f \"$_o\" ] && find {3} -maxdepth 1 -name '{2}' -type f -mmin +1 "
      "-exec rm -f -- {{}} + 2>/dev/null; break; done; _t={4}; trap 'rm -f -- \"$_t\"' EXIT; "
      "trap 'exit 1' HUP INT TERM PIPE; head -c {6} >\"$_t\" || exit {5}; IFS= read -r _e && [ \"$_e\" = {9} ] || "
      "{{ n=$(wc -c <\"$_t\") && [ $n -eq {6} ] || {{ echo \"only ${{n:-0}} of {6} bytes arrived\" >&2; exit {5}; }}; }}; "
      "mv -f -T -- \"$_t\" {7} || exit {8}; trap - EXIT",
      parent.empty() ? std::string() : fmt::format("[ -d {0} ] || mkdir -p -- {0} 2>/dev/null; ", quote_path(parent)),
      folder.empty() ? std::string() : quote_word(folder), std::string(kWriteTempPrefix) + std::string(6, '?'),
      find_folder, tmp, kWriteStepFailed, size,
      quote_path(path), kMoveStepFailed, quote_word(kWriteEnd.substr(0, kWriteEnd.size() - 1)));
}

std::string symlink_targets_command(std::string_view dir) {
  return "real=$(readlink -f -- " + quote_path(dir) + " 2>/dev/null); find " + "\"$real\"" +
         " -maxdepth 3 -type l -exec readlink -f '{}' \\; 2>/dev/null | sort -u";
}

std::vector<std::string> filter_symlink_targets(std::string_view output, std::string_view dir) {
  std::string text = clean_content(output);
  std::vector<std::string> targets;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim_unicode_space(line);
    if (!line.empty() && line != dir && line.front() == '/') targets.emplace_back(line);
  }
  return targets;
}

// ---- remote operations ---------------------------------------------------------------------

asio::awaitable<AppConfig> load_settings(const ToolSet& server) {
  auto read = [&server] { return server.config(); };
  co_return co_await run_blocking(std::move(read));
}

asio::awaitable<Remote<std::string>> ssh_read_file(const AppConfig& config, std::string path) {
  auto result = co_await remote::run(config, "cat -- " + quote_path(path));
  if (!result) co_return pass_up(result);
  if (result->exit_status != 0) co_return remote_failed("Failed to read: " + trimmed(caller_form(result->output, path)));
  co_return std::move(result->output);
}

asio::awaitable<Remote<void>> ssh_write_file(const AppConfig& config, std::string path, std::string_view content,
                                             bool make_parent) {
  const std::string tmp_path = write_temp_path(path);
  const std::string parent = make_parent ? std::filesystem::path(path).parent_path().generic_string() : std::string();
  // The content as the command's input, byte for byte: the command's text stays short, and the
  // bytes are not read a byte at a time.
  const std::string command = write_file_command(path, tmp_path, content.size(), parent);
  std::string input;
  input.reserve(content.size() + kWriteEnd.size());
  input.append(content).append(kWriteEnd);
  std::string last_failure;

  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    auto result = co_await remote::run_with_bytes(config, command, input);
    if (result && result->exit_status == 0) co_return Remote<void>{};
    if (unreached(result)) co_return pass_up(result);
    if (!result)
      last_failure = std::move(result.error().text);
    else
      last_failure = (result->exit_status == kMoveStepFailed ? "atomic move failed: " : "chunk write failed: ") +
                     trimmed(caller_form(caller_form(result->output, path), tmp_path));
    if (attempt < kWriteAttempts) co_await sleep_for(std::chrono::milliseconds(300 * attempt));
  }

  if (auto removed = co_await remote::run(config, "rm -f -- " + quote_path(tmp_path)); unreached(removed))
    co_return pass_up(removed);
  co_return remote_failed(fmt::format("Write failed after {} attempts: {}", kWriteAttempts, last_failure));
}

asio::awaitable<Remote<std::uint64_t>> ssh_download_base64(const AppConfig& config, std::string remote_path,
                                                           std::filesystem::path local_path) {
  auto result = co_await remote::run(config, "base64 -- " + quote_path(remote_path));
  if (!result) co_return pass_up(result);
  if (result->exit_status != 0)
    co_return remote_failed("Remote base64 failed: " + trimmed(caller_form(result->output, remote_path)));

  auto bytes = decode_base64_output(result->output);
  if (!bytes) co_return remote_failed(std::move(bytes.error()));
  auto write = [local_path = std::move(local_path), bytes = std::move(*bytes)] { return write_local(local_path, bytes); };
  auto written = co_await run_blocking(std::move(write));
  if (!written) co_return remote_failed(std::move(written.error()));
  co_return *written;
}

asio::awaitable<Remote<std::optional<std::string>>> find_pipeline_dir(const AppConfig& config, std::string image_name) {
  const std::string name = pipeline_name_of_image(image_name);
  for (std::string dir : {pipelines_base(config) + "/" + name, output_base(config) + "/" + name + "/" + name}) {
    auto result = co_await remote::run(config, "test -d " + quote_path(dir) + " && echo 'exists'");
    if (unreached(result)) co_return pass_up(result);
    if (result && result->exit_status == 0 &&
        trim_unicode_space(result->output).find("exists") != std::string_view::npos)
      co_return std::optional<std::string>(std::move(dir));
  }
  co_return std::optional<std::string>();
}

asio::awaitable<Remote<std::vector<std::string>>> resolve_symlink_targets(const AppConfig& config, std::string dir) {
  auto result = co_await remote::run(config, symlink_targets_command(dir));
  if (unreached(result)) co_return pass_up(result);
  if (!result || result->exit_status != 0) co_return std::vector<std::string>{};
  co_return filter_symlink_targets(result->output, dir);
}

asio::awaitable<Remote<std::string>> resolve_docker_socket_mount(const AppConfig& config) {
  std::string socket(kDefaultDockerSocket);
  auto probe = co_await remote::run(config, "test -S /run/user/$(id -u)/docker.sock && echo rootless || echo root");
  if (unreached(probe)) co_return pass_up(probe);
  if (probe && probe->exit_status == 0 && trim_unicode_space(clean_content(probe->output)) == "rootless") {
    auto path = co_await remote::run(config, "echo /run/user/$(id -u)/docker.sock");
    if (unreached(path)) co_return pass_up(path);
    if (path && path->exit_status == 0) socket = trimmed(clean_content(path->output));
  }
  co_return " -v " + quote_word(socket + ":/var/run/docker.sock") + " -v /usr/bin/docker:/usr/bin/docker";
}

}  // namespace brindlex
