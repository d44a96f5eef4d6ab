#pragma once
// Docker command texts that work the same through Podman's docker (podman-docker's wrapper),
// rootful or rootless, as with Docker's own CLI.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "ssh/failure.hpp"

namespace brindlex {

// The label execute_pipeline puts on a run's container: the image it runs.
inline constexpr std::string_view kImageLabel = "org.brindlex.image";

// The `--label` option for a run of `image`, quoted, with a trailing space.
std::string image_label_option(std::string_view image);

// Prints the ids of the containers of `image`'s runs (running ones, or with `all` every one),
// once each: those labelled with the image, and a run started before the label by its name
// ("<run>-run") where its image is `image` as Docker or Podman name it. Never by ancestor=, which
// on Podman matches only the image's full name or id.
std::string pipeline_containers_command(std::string_view image, bool all);

// What a docker command printed, trimmed, without the notice Podman's docker wrapper writes
// before every command ("Emulate Docker CLI using podman. ...").
std::string docker_said(std::string_view output);

// Whether Docker can be asked at all on the analysis machine: nothing when its daemon answers
// (`docker version`), else what stood in the way in Docker's or the shell's own words (no
// `docker` on PATH, a daemon that is down, a socket without permission). A machine not reached
// is handed up.
boost::asio::awaitable<Remote<std::optional<std::string>>> docker_unreachable(const AppConfig& settings);

// "Docker is not reachable on the analysis machine: {said}"
std::string docker_unreachable_text(std::string_view said);

// How far a container has come, from its `.State.Status`, `.State.Running` and `.State.ExitCode`.
enum class ContainerPhase {
  running,       // its process is there (Docker also calls paused and restarting containers running)
  pending,       // not started yet (created, Podman's configured and initialized) or on its way
                 // (paused, stopping, restarting) while not running
  start_failed,  // created, and its start failed: Docker gives it a non-zero exit code (126, 127)
                 // and says why in `.State.Error`; Podman leaves it as one never started
  ended,         // its process has ended: exited, dead, or Podman's stopped until it has cleaned up
};
ContainerPhase container_phase(std::string_view status, std::string_view running, std::string_view exit_code);

// The docker inspect template whose output parse_container_state reads; the error goes last, as
// it may hold anything.
inline constexpr std::string_view kContainerStateTemplate =
    "{{.State.Status}}|{{.State.Running}}|{{.State.ExitCode}}|{{.State.OOMKilled}}|{{.State.FinishedAt}}|"
    "{{.State.Error}}";

struct ContainerState {
  ContainerPhase phase = ContainerPhase::pending;
  std::string status;  // Docker's word: "created", "running", "exited", ...
  std::string exit_code;
  bool oom_killed = false;
  std::string finished_at;
  std::string error;  // as docker_said cleans it; empty when Docker gave none
};

// The state in docker inspect's output of kContainerStateTemplate, or nothing when it is not one.
std::optional<ContainerState> parse_container_state(std::string_view output);

}  // namespace brindlex
