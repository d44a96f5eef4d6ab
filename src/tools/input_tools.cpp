// The input tools: prepare_input, check_download_status, remove_input, create_symlink and
// remove_symlink.
#include "tools/input_tools.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clean_content.hpp"
#include "core/path_translate.hpp"
#include "ssh/remote_link.hpp"
#include "base/shell_escape.hpp"
#include "base/text.hpp"
#include "tools/confine.hpp"
#include "tools/docker_forms.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {
namespace {

// Clients give up on a call after 60 s: a prepare_input shares one budget among its remote
// steps, so that a slow step ends the call with its own error well before that, and each step of
// check_download_status has a limit of its own (three of them stay far below the bound).
constexpr std::uint64_t kShortLimit = 10;
constexpr std::chrono::seconds kCallBudget{40};

// The time left of a call's budget, at least a second for the step about to run.
class Budget {
 public:
  Budget() : end_(std::chrono::steady_clock::now() + kCallBudget) {}
  std::uint64_t left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::seconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(1, rest.count()));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// The error of a step that did not end in time, what took long named by `what`: nothing where the
// step ended or failed otherwise.
std::optional<std::string> too_slow(const Remote<RemoteOutput>& step, std::string_view what) {
  if (step || !step.error().timed_out) return std::nullopt;
  return fmt::format("{} on the analysis machine timed out: it did not end within the {} s this call may take (the "
                     "host or its file system answered too slowly). Try again, or check that the path is on a "
                     "reachable file system.",
                     what, kCallBudget.count());
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view strip_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return strip_trailing_slashes(path);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool has_dotdot(std::string_view path) {
  for (auto part : components(path))
    if (part == "..") return true;
  return false;
}

// The input directory joined with a relative part: "{dir without trailing /}/{part without / at both ends}".
std::string join_below(std::string_view dir, std::string_view part) {
  return std::string(strip_trailing_slashes(dir)) + "/" + std::string(strip_slashes(part));
}

// A path cut into its parent and last component, trailing "/" and "." components ignored; the
// name is empty when no such component is left.
struct Split {
  std::string parent;
  std::string name;
};

Split split_last(std::string_view path) {
  while (true) {
    path = strip_trailing_slashes(path);
    if (path == ".") return {"", ""};
    if (path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  std::string parent(path.substr(0, slash));
  if (parent.empty()) parent = "/";
  return {std::move(parent), std::string(path.substr(slash + 1))};
}

bool is_url(std::string_view source) {
  return source.starts_with("http://") || source.starts_with("https://") || source.starts_with("ftp://");
}

std::string link_name(std::string_view server_path) {
  std::string name = split_last(server_path).name;
  if (name.empty() || name == "..") return "input";
  return name;
}

std::string download_file_name(const PrepareInputParams& params) {
  if (params.filename && !params.filename->empty()) return *params.filename;
  const auto slash = params.source.rfind('/');
  std::string last = params.source.substr(slash + 1);
  return last.empty() ? "downloaded_file" : last;
}

// A name the download makes in the input directory and beside its progress files: one plain component.
bool single_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// Where a download keeps its log, its exit status and its job's pid, as shell text that sets d,
// l, e and j: a folder of the workspace, which is the user's own, else the account's $TMPDIR. A
// hard-coded /tmp may hold another user's file of the same name, or not be writable at all.
std::string progress_files(const AppConfig& settings, std::string_view name) {
  const std::string dir = settings.repo_path.empty()
                              ? std::string("\"${TMPDIR:-/tmp}\"")
                              : quote_word(AppConfig::resolve_path(settings.repo_path, ".brindlex-downloads"));
  return fmt::format("d={}; l=\"$d\"/{}; e=\"$d\"/{}; j=\"$d\"/{}; ", dir,
                     quote_word(fmt::format("brindlex_dl_{}.log", name)),
                     quote_word(fmt::format("brindlex_dl_{}.exit", name)),
                     quote_word(fmt::format("brindlex_dl_{}.pid", name)));
}

// The download inside its container: into a hidden name beside the target, renamed only once it
// is whole, removed when it is not, so a failure never leaves a partial file under the input's
// name. curl is tried only where it exists, so a failure reports wget's own words and status.
std::string download_script(std::string_view file_name, std::string_view url, std::string_view tag) {
  return fmt::format(
      "t={0}; f={1}; wget -qO \"$t\" {2} 2>&1; s=$?; "
      "if [ \"$s\" != 0 ] && command -v curl >/dev/null 2>&1; then rm -f \"$t\"; curl -fsSL -o \"$t\" {2} 2>&1; s=$?; fi; "
      "if [ \"$s\" = 0 ]; then if [ -d \"$f\" ]; then printf '%s: Is a directory\\n' \"$f\"; s=1; "
      "else mv -f \"$t\" \"$f\" 2>&1 || s=$?; fi; fi; "
      "[ \"$s\" = 0 ] || rm -f \"$t\"; exit \"$s\"",
      quote_word(fmt::format("/downloads/.{}.brindlex-part-{}", file_name, tag)),
      quote_word("/downloads/" + std::string(file_name)), quote_word(url));
}

// The detached download. Its log is made before the job starts, so a folder that cannot hold
// it fails the call instead of leaving a job whose log and exit status never appear; the job's
// pid is checked once it is started, and kept, so a job that ended without its status is told
// from one that runs. The exit status is written beside its file and renamed into place: an
// exit file is there only once the job has ended (empty when the disk was full). The job gets
// the two paths as its arguments; the URL and names are quoted once for each shell that reads
// them (the detached `sh -c` and the container's). The bind mount uses the directory as resolved
// on the host, so a relative input directory is never taken for a volume name.
std::string launch_command(const AppConfig& settings, std::string_view mount_dir, std::string_view file_name,
                           std::string_view url) {
  const std::string detached = fmt::format(
      "docker run --rm --network host -v {} alpine sh -c {} > \"$1\" 2>&1; echo $? > \"$2.part\"; "
      "mv -f -- \"$2.part\" \"$2\"",
      quote_word(std::string(mount_dir) + ":/downloads"), quote_word(download_script(file_name, url, random_tag())));
  return progress_files(settings, file_name) +
         // printf, not ':': a redirection that fails on a special builtin ends the whole shell.
         "{ mkdir -p -- \"$d\" && rm -f -- \"$l\" \"$e\" \"$e.part\" \"$j\" && printf '' > \"$l\"; } 2>&1 || "
         "{ printf 'cannot keep the download log in %s\\n' \"$d\"; exit 3; }; " +
         // A subshell that ignores hang-ups does what nohup does, also where there is no nohup
         // (BusyBox builds without it).
         fmt::format("(trap '' HUP; exec sh -c {} sh \"$l\" \"$e\") > /dev/null 2>&1 < /dev/null & p=$!; ",
                     quote_word(detached)) +
         "{ printf '%s\\n' \"$p\" > \"$j\"; } 2>/dev/null; "
         "if kill -0 \"$p\" 2>/dev/null || test -e \"$e\"; then echo \"$p\"; else "
         "echo \"the background download (pid $p) ended before it ran\"; exit 5; fi";
}

// The outcome of resolving a directory against the input directory on the host: the resolved
// directory, or why it is refused; `ran` is false when the command itself could not run.
struct Resolved {
  Result<std::string> dir;
  bool ran = true;
};

// Resolves `dir` and `base` on the host (as the shared confinement check does, within a time
// limit) and answers the resolved dir when it is the resolved base or lies below it. Fails closed.
boost::asio::awaitable<Remote<Resolved>> resolve_within(const AppConfig& settings, const std::string& base,
                                                        const std::string& dir, std::uint64_t limit) {
  if (unusable_base(base)) co_return Resolved{fail(fmt::format("the input directory '{}' is not usable", base))};
  auto ran = co_await remote::run_within(settings, resolve_command(base, dir), limit);
  if (unreached(ran)) co_return pass_up(ran);
  if (auto slow = too_slow(ran, fmt::format("Resolving '{}' against the input directory", dir)))
    co_return Resolved{fail(std::move(*slow)), false};
  if (!ran) co_return Resolved{fail(ran.error().text), false};
  if (ran->exit_status != 0) co_return Resolved{fail(trimmed(ran->output))};
  auto resolved = parse_resolved(ran->output);
  if (!resolved) co_return Resolved{fail(resolved.error())};
  const auto& [real_base, real_dir] = *resolved;
  if (unusable_base(real_base))
    co_return Resolved{fail(fmt::format("the input directory '{}' resolves to '{}'", base, real_base))};
  if (real_dir != real_base && !strictly_inside(real_dir, real_base))
    co_return Resolved{
        fail(fmt::format("'{}' resolves to '{}', outside the input directory '{}'", dir, real_dir, real_base))};
  co_return Resolved{real_dir};
}

}  // namespace

const mcp::RecordDef<PrepareInputParams>& PrepareInputParams::def() {
  static const auto d = described_record<PrepareInputParams>("PrepareInputParams", {
      {"source", &PrepareInputParams::source},
      {"subdir", &PrepareInputParams::subdir, mcp::Default::Declared},
      {"filename", &PrepareInputParams::filename, mcp::Default::Declared}
  });
  return d;
}

constinit const ToolDef prepare_input_tool = tool<&prepare_input>("prepare_input");

ToolSet::Outcome prepare_input(const ToolSet& tools, const PrepareInputParams& params) {
  if (auto refused = control_character_refusal({{"source", params.source}, {"subdir", params.subdir.value_or("")}, {"filename", params.filename.value_or("")}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const AppConfig settings = co_await load_settings(tools);
  const std::string input_dir = AppConfig::resolve_path(settings.repo_path, settings.input_dir);
  const bool has_subdir = params.subdir && !params.subdir->empty();
  const std::string target_dir = has_subdir ? join_below(input_dir, *params.subdir) : input_dir;
  const bool url = is_url(params.source);

  if (has_subdir && has_dotdot(strip_slashes(*params.subdir)))
    co_return mcp::ToolResult::error(fmt::format(
        "Refused: subdir '{}' contains a '..' component; inputs must stay inside the input directory '{}'",
        *params.subdir, input_dir));
  std::string file_name;
  if (url) {
    file_name = download_file_name(params);
    if (!single_name(file_name))
      co_return mcp::ToolResult::error(fmt::format(
          "Refused: file name '{}' must be a single name (no '/', not '.' or '..') inside the input directory '{}'",
          file_name, input_dir));
  }

  const std::string mkdir_failed =
      "Failed to create input directory '{}': {}\nFallback: use create_symlink with target='{}/<filename>'";
  // A link placed earlier (say, a subdir linked to a user folder) must not carry new inputs, or the
  // directories made for them, out of the input directory: the target is checked before mkdir.
  const Budget budget;
  auto resolved_target = co_await resolve_within(settings, input_dir, target_dir, budget.left());
  if (!resolved_target) co_return pass_up(resolved_target);
  const Resolved& real_target = *resolved_target;
  if (!real_target.ran)
    co_return mcp::ToolResult::error(
        fmt::format(fmt::runtime(mkdir_failed), target_dir, real_target.dir.error(), target_dir));
  if (!real_target.dir)
    co_return mcp::ToolResult::error(fmt::format("Refused: target directory '{}' is not inside the input directory: {}",
                                                 target_dir, real_target.dir.error()));

  auto made = co_await remote::run_within(settings, "mkdir -p -- " + quote_path(target_dir), budget.left());
  if (unreached(made)) co_return pass_up(made);
  if (auto slow = too_slow(made, fmt::format("Creating the input directory '{}'", target_dir)))
    co_return mcp::ToolResult::error(std::move(*slow));
  if (!made)
    co_return mcp::ToolResult::error(
        fmt::format(fmt::runtime(mkdir_failed), target_dir, made.error().text, target_dir));

  const std::string dir_prefix(strip_trailing_slashes(target_dir));

  if (!url) {
    const std::string server_path = windows_to_wsl(params.source);
    const std::string link_path = dir_prefix + "/" + link_name(server_path);
    const std::string fallback =
        fmt::format("\nFallback: use create_symlink with source='{}' target='{}'", server_path, link_path);
    // stat, where there is one, is what a slow or hung mount keeps waiting.
    auto exists = co_await remote::run_within(
        settings,
        fmt::format("if command -v stat > /dev/null; then stat -L -- {0} > /dev/null 2>&1; else test -e {0}; fi && "
                    "echo 'exists'",
                    quote_path(server_path)),
        budget.left());
    if (unreached(exists)) co_return pass_up(exists);
    if (auto slow = too_slow(exists, fmt::format("Checking that the source path '{}' exists", server_path)))
      co_return mcp::ToolResult::error(*slow + fallback);
    if (!exists || exists->exit_status != 0 || trimmed(exists->output).find("exists") == std::string::npos)
      co_return mcp::ToolResult::error(
          fmt::format("Source path '{}' does not exist on the remote server.{}", server_path, fallback));
    auto linked = co_await remote::run_within(settings, link_command(server_path, link_path), budget.left());
    if (unreached(linked)) co_return pass_up(linked);
    if (auto slow = too_slow(linked, fmt::format("Linking '{}' to '{}'", link_path, server_path)))
      co_return mcp::ToolResult::error(*slow + fallback);
    if (!linked) co_return mcp::ToolResult::error(linked.error().text + fallback);
    if (linked->exit_status == kLinkRefusedStatus) co_return mcp::ToolResult::error(link_refusal(link_path, trimmed(linked->output)));
    if (linked->exit_status != 0)
      co_return mcp::ToolResult::error("Failed to create symlink: " + trimmed(linked->output) + fallback);
    co_return mcp::ToolResult::success(
        fmt::format("Linked: {} -> {}\nUse as input_dir: {}", link_path, server_path, target_dir));
  }

  const std::string destination = dir_prefix + "/" + file_name;
  auto launched = co_await remote::run_within(
      settings, launch_command(settings, *real_target.dir, file_name, params.source), std::min(kShortLimit, budget.left()));
  if (unreached(launched)) co_return pass_up(launched);
  if (auto slow = too_slow(launched, fmt::format("Starting the download of '{}'", params.source)))
    co_return mcp::ToolResult::error(std::move(*slow));
  if (!launched) co_return mcp::ToolResult::error(std::move(launched.error().text));
  if (launched->exit_status != 0)
    co_return mcp::ToolResult::error(
        fmt::format("Failed to start download for '{}':\n{}", params.source, trimmed(launched->output)));
  co_return mcp::ToolResult::success(fmt::format(
      "Download started in background (PID: {}).\nDestination: {}\nNow call check_download_status with "
      "filename='{}' every 10 seconds to monitor progress.",
      trimmed(launched->output), destination, file_name));
}

const mcp::RecordDef<CheckDownloadParams>& CheckDownloadParams::def() {
  static const auto d = described_record<CheckDownloadParams>("CheckDownloadParams", {
      {"filename", &CheckDownloadParams::filename}
  });
  return d;
}

constinit const ToolDef check_download_status_tool = tool<&check_download_status>("check_download_status");

ToolSet::Outcome check_download_status(const ToolSet& tools, const CheckDownloadParams& params) {
  if (auto refused = control_character_refusal({{"filename", params.filename}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  // The name becomes a path beside the progress files, which a successful check removes.
  if (!single_name(params.filename))
    co_return mcp::ToolResult::error(fmt::format(
        "Refused: filename '{}' must be a single name (no '/', not '.' or '..'), as prepare_input returned it",
        params.filename));
  const AppConfig settings = co_await load_settings(tools);
  const std::string files = progress_files(settings, params.filename);
  // The exit file's path first, then: exit 0 and its content; 1: running (its log is there, its
  // exit status not yet); 2: neither is there (the folder is printed instead); 4: the exit file
  // cannot be read (cat's words follow); 6: the job has gone without writing one. The job is
  // looked at before its exit file, so one that ended in between is found with its status.
  auto status = co_await remote::run_within(
      settings,
      files + "g=; { test -s \"$j\" && read -r q < \"$j\" && ! kill -0 \"$q\"; } 2>/dev/null && g=1; "
              "if test -e \"$e\"; then printf '%s\\n' \"$e\"; cat -- \"$e\" 2>&1 || exit 4; "
              "elif test -e \"$l\"; then if [ -n \"$g\" ]; then printf '%s\\n' \"$e\"; exit 6; fi; exit 1; "
              "else printf '%s' \"$d\"; exit 2; fi",
      kShortLimit);
  if (unreached(status)) co_return pass_up(status);
  // A check that did not come back (its time ran out) saw nothing: never "in progress".
  if (!status)
    co_return mcp::ToolResult::error(
        fmt::format("Could not check the download of '{}': {}", params.filename,
                    status.error().timed_out ? fmt::format("reading its exit status on the analysis machine timed "
                                                           "out after {} s",
                                                           kShortLimit)
                                             : status.error().text));
  // Nothing on disk is no download in progress: a log that could not be made, or one already
  // reported as completed (its files are then removed).
  if (status->exit_status == 2)
    co_return mcp::ToolResult::error(fmt::format(
        "No download of '{}' is known: neither its log nor its exit status is in {} (a completed download's are "
        "removed once reported). Start it with prepare_input.",
        params.filename, trimmed(status->output)));
  const std::string_view said = status->output;
  const auto path_end = std::min(said.find('\n'), said.size());
  const std::string exit_path(said.substr(0, path_end));
  const std::string exit_text = trimmed(said.substr(std::min(path_end + 1, said.size())));
  const bool ended = status->exit_status == 0 || status->exit_status == 4 || status->exit_status == 6;
  const std::string exit_code = status->exit_status == 0 ? exit_text : std::string();

  std::string recent;
  auto tail = co_await remote::run_within(
      settings,
      // sed's form of tail -n 20 where there is no tail (a chroot with a few of BusyBox's applets,
      // whose sh finds every applet by name, so only running one tells).
      files + "tail -n 20 -- \"$l\" 2>/dev/null; [ $? = 127 ] && { sed -e :a -e '$q;N;21,$D;ba' -- \"$l\" "
              "2>/dev/null; [ $? = 127 ] && echo '(the log cannot be shown: neither tail nor sed is on the analysis "
              "machine)'; }; true",
      kShortLimit);
  if (unreached(tail)) co_return pass_up(tail);
  // Podman's docker wrapper starts the log with its notice, which says nothing of the download.
  if (tail) recent = docker_said(tail->output);

  // A job that has ended without a status it could give is a failure, never one still in progress.
  if (ended && exit_code.empty()) {
    const std::string why =
        status->exit_status == 4
            ? fmt::format("it has ended, but its exit status cannot be read from {}: {}", exit_path, exit_text)
        : status->exit_status == 6
            ? fmt::format("its background job has ended without writing its exit status to {} (the disk that holds "
                          "it may be full, or the job was stopped)",
                          exit_path)
            : fmt::format("it has ended, but its exit status could not be written to {} (the disk that holds it is "
                          "likely full)",
                          exit_path);
    co_return mcp::ToolResult::error(fmt::format(
        "Download failed: {}. A download that did not complete leaves no file under its name; start it again with "
        "prepare_input once the cause is fixed.\n\nLog:\n{}",
        why, recent));
  }
  if (exit_code.empty()) co_return mcp::ToolResult::success("Download in progress...\n\nRecent log:\n" + recent);
  if (exit_code != "0")
    co_return mcp::ToolResult::error(fmt::format("Download failed (exit code: {}).\n\nLog:\n{}", exit_code, recent));
  if (auto ran = co_await remote::run_within(settings, files + "rm -f -- \"$l\" \"$e\" \"$j\"", kShortLimit); unreached(ran))
    co_return pass_up(ran);
  co_return mcp::ToolResult::success(
      fmt::format("Download completed successfully: {}\n\nLog:\n{}", params.filename, recent));
}

const mcp::RecordDef<RemoveInputParams>& RemoveInputParams::def() {
  static const auto d = described_record<RemoveInputParams>("RemoveInputParams", {
      {"relative_path", &RemoveInputParams::relative_path}
  });
  return d;
}

constinit const ToolDef remove_input_tool = tool<&remove_input>("remove_input");

ToolSet::Outcome remove_input(const ToolSet& tools, const RemoveInputParams& params) {
  if (auto refused = control_character_refusal({{"relative_path", params.relative_path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const AppConfig settings = co_await load_settings(tools);
  const std::string input_dir = AppConfig::resolve_path(settings.repo_path, settings.input_dir);
  const std::string_view relative = strip_slashes(params.relative_path);
  const std::string target = join_below(input_dir, relative);

  if (has_dotdot(relative))
    co_return mcp::ToolResult::error(fmt::format(
        "Refused to remove '{}': the path contains a '..' component; only entries inside the input directory can be "
        "removed",
        params.relative_path));
  bool any = false;
  for (auto part : components(relative)) any = any || (!part.empty() && part != ".");
  if (!any)
    co_return mcp::ToolResult::error(fmt::format(
        "Refused to remove '{}': it names the input directory itself; give a path below it", params.relative_path));

  // The parent is resolved with links followed, the entry itself is not, so a link is removed as a
  // link and a linked-in directory is never entered. What is removed is the checked path.
  const Split split = split_last(target);
  auto resolved = co_await resolve_within(settings, input_dir, split.parent, Budget().left());
  if (!resolved) co_return pass_up(resolved);
  const Resolved& resolved_parent = *resolved;
  if (!resolved_parent.dir)
    co_return mcp::ToolResult::error(fmt::format("Refused to remove '{}': it is not inside the input directory: {}",
                                                 params.relative_path, resolved_parent.dir.error()));
  const std::string real_parent = *resolved_parent.dir;
  const std::string entry = real_parent + "/" + split.name;
  if (!strictly_inside(entry, real_parent))
    co_return mcp::ToolResult::error(
        fmt::format("Refused to remove '{}': it is not inside the input directory '{}'", params.relative_path, input_dir));

  auto link = co_await remote::run(settings, "test -L " + quote_path(entry) + " && echo 'symlink'");
  if (unreached(link)) co_return pass_up(link);
  if (link && link->exit_status == 0 && trimmed(link->output).find("symlink") != std::string::npos) {
    auto removed = co_await remote::run(settings, "rm -- " + quote_path(entry));
    if (unreached(removed)) co_return pass_up(removed);
    if (!removed) co_return mcp::ToolResult::error(std::move(removed.error().text));
    if (removed->exit_status != 0)
      co_return mcp::ToolResult::error("Failed to remove symlink: " + trimmed(removed->output));
    co_return mcp::ToolResult::success("Removed symlink: " + target);
  }

  auto removed = co_await remote::run(settings, "rm -rf -- " + quote_path(entry));
  if (unreached(removed)) co_return pass_up(removed);
  if (!removed) co_return mcp::ToolResult::error(std::move(removed.error().text));
  if (removed->exit_status == 0) co_return mcp::ToolResult::success("Removed: " + target);

  // Files written by a download container belong to root.
  auto docker = co_await remote::run(
      settings, fmt::format("docker run --rm -v {} alpine rm -rf {}", quote_word(real_parent + ":/target"),
                            quote_word("/target/" + split.name)));
  if (unreached(docker)) co_return pass_up(docker);
  if (!docker) co_return mcp::ToolResult::error(std::move(docker.error().text));
  if (docker->exit_status != 0)
    co_return mcp::ToolResult::error(fmt::format("Failed to remove '{}': {}", target, trimmed(docker->output)));
  co_return mcp::ToolResult::success("Removed via Docker (root-owned): " + target);
}

const mcp::RecordDef<CreateSymlinkParams>& CreateSymlinkParams::def() {
  static const auto d = described_record<CreateSymlinkParams>("CreateSymlinkParams", {
      {"source", &CreateSymlinkParams::source},
      {"target", &CreateSymlinkParams::target}
  });
  return d;
}

constinit const ToolDef create_symlink_tool = tool<&create_symlink>("create_symlink");

ToolSet::Outcome create_symlink(const ToolSet& tools, const CreateSymlinkParams& params) {
  if (auto refused = control_character_refusal({{"source", params.source}, {"target", params.target}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string source = windows_to_wsl(params.source);
  const std::string target = windows_to_wsl(params.target);

  const AppConfig settings = co_await load_settings(tools);
  auto exists = co_await remote::run(settings, "test -e " + quote_path(source) + " && echo 'exists'");
  if (unreached(exists)) co_return pass_up(exists);
  if (!exists || exists->exit_status != 0 || trimmed(exists->output).find("exists") == std::string::npos)
    co_return mcp::ToolResult::error(fmt::format("Source path '{}' does not exist on remote server", source));

  const std::string parent = split_last(target).parent;
  if (!parent.empty() && parent != "/") {
    if (auto made = co_await remote::run(settings, "mkdir -p -- " + quote_path(parent)); unreached(made))
      co_return pass_up(made);
  }

  auto linked = co_await remote::run(settings, link_command(source, target));
  if (unreached(linked)) co_return pass_up(linked);
  if (!linked) co_return mcp::ToolResult::error(std::move(linked.error().text));
  if (linked->exit_status == kLinkRefusedStatus) co_return mcp::ToolResult::error(link_refusal(target, trimmed(linked->output)));
  if (linked->exit_status != 0) co_return mcp::ToolResult::error("Failed to create symlink: " + trimmed(linked->output));
  co_return mcp::ToolResult::success(fmt::format("Symlink created: {} -> {}", target, source));
}

const mcp::RecordDef<RemoveSymlinkParams>& RemoveSymlinkParams::def() {
  static const auto d = described_record<RemoveSymlinkParams>("RemoveSymlinkParams", {
      {"symlink_path", &RemoveSymlinkParams::symlink_path}
  });
  return d;
}

constinit const ToolDef remove_symlink_tool = tool<&remove_symlink>("remove_symlink");

ToolSet::Outcome remove_symlink(const ToolSet& tools, const RemoveSymlinkParams& params) {
  if (auto refused = control_character_refusal({{"symlink_path", params.symlink_path}}))
    co_return mcp::ToolResult::error(std::move(*refused));
  const std::string path = windows_to_wsl(params.symlink_path);
  const AppConfig settings = co_await load_settings(tools);
  auto removed = co_await remote::run(
      settings, fmt::format("test -L {0} && rm -- {0} && echo 'removed' || echo 'not_a_symlink'", quote_path(path)));
  if (unreached(removed)) co_return pass_up(removed);
  if (!removed) co_return mcp::ToolResult::error(std::move(removed.error().text));
  if (removed->exit_status != 0) co_return mcp::ToolResult::error("Failed: " + trimmed(removed->output));
  if (trimmed(removed->output).find("removed") != std::string::npos)
    co_return mcp::ToolResult::success(fmt::format("Symlink '{}' removed", path));
  co_return mcp::ToolResult::error(fmt::format("'{}' is not a symlink or does not exist", path));
}

}  // namespace brindlex
