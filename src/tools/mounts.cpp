/*
 * Assembles the docker -v and -e argument text for a container launch. build_mount_set awaits the
 * lookups one after another and returns the first failure; make_mount_set then only formats the
 * results.
 */
#include "tools/mounts.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include "base/shell_escape.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {

MountSet make_mount_set(std::optional<std::string> pipeline_dir, const std::vector<std::string>& symlink_targets,
                        const std::string& input_dir, const std::string& output_dir,
                        std::optional<std::string> socket_mounts) {
  MountSet set;
  // Both are quoted whether or not they are mounted here: one that cannot be quoted stops the
  // launch before anything else is asked of the host.
  const std::string in = quote_word(input_dir);
  const std::string out = quote_word(output_dir);
  // No leading space here, unlike the fragments built below; host path and container path are
  // quoted together as one word.
  if (pipeline_dir) set.pipeline_mount = "-v " + quote_word(*pipeline_dir + ":/pipeline");
  if (socket_mounts) {
    set.socket_mounts = *socket_mounts;
    // Host and container paths match, so a path used inside also holds for the host's docker
    // daemon behind the socket. Input is read-only, output writable.
    set.host_path_mounts = fmt::format(" -v {} -v {}", quote_word(input_dir + ":" + input_dir + ":ro"),
                                       quote_word(output_dir + ":" + output_dir));
    set.host_environment = fmt::format(" -e HOST_INPUT_DIR={} -e HOST_OUTPUT_DIR={}", in, out);
    if (pipeline_dir) {
      const std::string& p = *pipeline_dir;
      set.host_path_mounts += " -v " + quote_word(p + ":" + p);
      set.host_environment += " -e HOST_PIPELINE_DIR=" + quote_word(p);
    }
  }
  // Each target appears at its own path, so /data/a becomes /data/a:/data/a:ro and absolute links
  // to it resolve in the container.
  for (const auto& target : symlink_targets) set.symlink_mounts += " -v " + quote_word(target + ":" + target + ":ro");
  // Moved last because the code above still reads it.
  set.pipeline_dir = std::move(pipeline_dir);
  return set;
}

// Strings are taken by value to survive suspension; config is a reference and must outlive the
// coroutine.
boost::asio::awaitable<Remote<MountSet>> build_mount_set(const AppConfig& config, std::string image_name,
                                                         std::string input_dir, std::string output_dir,
                                                         bool needs_docker_socket) {
  auto pipeline_dir = co_await find_pipeline_dir(config, image_name);
  if (!pipeline_dir) co_return pass_up(pipeline_dir);
  auto targets = co_await resolve_symlink_targets(config, input_dir);
  if (!targets) co_return pass_up(targets);
  // Left empty, this makes make_mount_set omit the host path mounts and HOST_ variables too.
  std::optional<std::string> socket;
  if (needs_docker_socket) {
    auto mount = co_await resolve_docker_socket_mount(config);
    if (!mount) co_return pass_up(mount);
    socket = std::move(*mount);
  }
  co_return make_mount_set(std::move(*pipeline_dir), *targets, input_dir, output_dir, std::move(socket));
}

}  // namespace brindlex
