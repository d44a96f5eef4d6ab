/*
 * Builds Docker command texts and interprets what Docker prints. Runs are labelled by
 * image_label_option and found again by pipeline_containers_command, so both must write the label
 * in the same form. docker_said cleans output for the daemon probe and for the error part of a
 * container's state, and parse_container_state passes the first three fields to container_phase
 * for a verdict.
 */
#include "tools/docker_forms.hpp"

#include "base/clean_content.hpp"
#include "base/shell_escape.hpp"
#include "ssh/remote.hpp"

namespace brindlex {

std::string image_label_option(std::string_view image) {
  return "--label " + quote_word(std::string(kImageLabel) + "=" + std::string(image)) + " ";
}

// Two listings are joined, one by label and one by name and image. For image "app" the second
// accepts "app", "app:latest", "localhost/app" and "localhost/app:latest". A labelled run can
// appear in both, which sort -u evens out. Docker's error output is discarded and the exit status
// is that of sort, so an empty result alone does not show that Docker answered.
std::string pipeline_containers_command(std::string_view image, bool all) {
  const std::string ps = all ? "docker ps -a" : "docker ps";
  const std::string q = quote_word(image);
  return "{ " + ps + " -q --filter " + quote_word("label=" + std::string(kImageLabel) + "=" + std::string(image)) +
         "; " + ps + " --filter name=-run --format '{{.ID}} {{.Image}}' | while read -r i m; do case $m in " + q + "|" +
         q + ":latest|localhost/" + q + "|localhost/" + q + ":latest) echo \"$i\" ;; esac; done; } 2>/dev/null | "
         "sort -u";
}

std::string docker_said(std::string_view output) {
  constexpr std::string_view notice = "Emulate Docker CLI using podman.";
  std::string out;
  while (!output.empty()) {
    // find gives npos on a last line without a line feed; the clamp turns that into the remaining
    // length, and the second clamp keeps nl + 1 from passing the end.
    const auto nl = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, nl);
    output.remove_prefix(std::min(nl + 1, output.size()));
    if (line.starts_with(notice)) continue;
    out.append(line);
    out += '\n';
  }
  return std::string(trim_unicode_space(out));
}

// The result has two levels: an error means the machine was not reached, a value holding a text
// means Docker did not answer, and a value holding nothing means it did.
boost::asio::awaitable<Remote<std::optional<std::string>>> docker_unreachable(const AppConfig& settings) {
  // The server's version needs the daemon; the client's alone would answer without one.
  auto probe = co_await remote::run(
      settings,
      "if ! command -v docker >/dev/null 2>&1; then echo \"docker: command not found (PATH=$PATH)\"; exit 127; fi; "
      "said=$(docker version --format '{{.Server.Version}}' 2>&1) || { printf '%s\\n' \"$said\"; exit 1; }");
  if (unreached(probe)) co_return std::unexpected(std::move(probe.error()));
  if (!probe) co_return std::optional<std::string>(probe.error().text);
  if (probe->exit_status == 0) co_return std::optional<std::string>();
  std::string said = docker_said(probe->output);
  // Gives the caller a reason to show even when the command failed without printing one.
  if (said.empty()) said = "docker version failed with exit status " + std::to_string(probe->exit_status);
  co_return std::optional<std::string>(std::move(said));
}

std::string docker_unreachable_text(std::string_view said) {
  return "Docker is not reachable on the analysis machine: " + std::string(said);
}

ContainerPhase container_phase(std::string_view status, std::string_view running, std::string_view exit_code) {
  // Tested before the status, so a container reported as paused but running counts as running.
  if (running == "true") return ContainerPhase::running;
  // Nothing is taken for ended that Docker did not say has stopped.
  if (running != "false") return ContainerPhase::pending;
  // "created" with exit code "127" is a failed start, while "created" with "0" or no code falls
  // through to pending.
  if (status == "created" && !exit_code.empty() && exit_code != "0") return ContainerPhase::start_failed;
  for (std::string_view pending : {"created", "configured", "initialized", "paused", "stopping", "restarting"})
    if (status == pending) return ContainerPhase::pending;
  // With running "false", a status not listed above, such as "exited", counts as ended.
  return ContainerPhase::ended;
}

std::optional<ContainerState> parse_container_state(std::string_view output) {
  std::string_view rest = trim_unicode_space(output);
  std::string_view fields[5];
  // Five bars are required, and what follows the fifth is the error, bars included:
  // "exited|false|1|false|T|a|b" gives finished_at "T" and error "a|b". Output with fewer bars is
  // not a state.
  for (auto& field : fields) {
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
  }
  const auto& [status, running, exit_code, oom_killed, finished_at] = fields;
  return ContainerState{container_phase(status, running, exit_code), std::string(status), std::string(exit_code),
                        oom_killed == "true", std::string(finished_at), docker_said(rest)};
}

}  // namespace brindlex
