#pragma once
// The container mount set shared by the pipeline launch and the dry run: what a pipeline container
// sees of the analysis machine (pipeline source, input with its symlink targets, output, and on
// request the host's Docker socket with the host paths its own containers need).
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ssh/failure.hpp"

namespace brindlex {

struct AppConfig;

struct MountSet {
  std::optional<std::string> pipeline_dir;  // P, when found
  std::string pipeline_mount;               // "-v 'P:/pipeline'" (no leading space) or ""
  std::string socket_mounts;                // leading space, or ""
  std::string host_path_mounts;             // leading space, or ""
  std::string host_environment;             // leading space, or ""
  std::string symlink_mounts;               // leading space per mount, or ""
};

// The five texts from the looked-up pieces; every value is escaped inside its quotes.
MountSet make_mount_set(std::optional<std::string> pipeline_dir, const std::vector<std::string>& symlink_targets,
                        const std::string& input_dir, const std::string& output_dir,
                        std::optional<std::string> socket_mounts);

// Looks up P (find_pipeline_dir), the symlink targets of `input_dir` and, only when
// `needs_docker_socket`, the socket mounts, one after the other. A failed lookup leaves its part
// empty; only a machine not reached fails it (the face's failure, to be handed up).
boost::asio::awaitable<Remote<MountSet>> build_mount_set(const AppConfig& config, std::string image_name,
                                                 std::string input_dir, std::string output_dir,
                                                 bool needs_docker_socket);

}  // namespace brindlex
