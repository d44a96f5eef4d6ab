#pragma once
// The remote operations the tools build on the face (ssh/remote.hpp). A tool call reads the
// settings once and hands them to each remote command (remote::run). Files go to the host as bytes
// on a command's input and come back as Base64 text. Every operation answers Remote<T>; a failure
// for which unreached() holds (no host, never ran, refused, a value that could not be quoted) is
// the face's own, to be handed up to the tool boundary: the tool stops there and runs nothing
// more on the host.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "core/config.hpp"
#include "base/result.hpp"
#include "ssh/remote.hpp"

namespace brindlex {

class ToolSet;

// The settings as the tools see them (ToolSet::config), read on the blocking pool.
boost::asio::awaitable<AppConfig> load_settings(const ToolSet& server);


// The text of a remote file (cat), trimmed like every command output; "Failed to read: {}".
boost::asio::awaitable<Remote<std::string>> ssh_read_file(const AppConfig& config, std::string path);

// Writes `content` byte for byte: one command per attempt takes it on its standard input
// (remote::run_with_bytes), followed by kWriteEnd, into a temporary file beside the
// target (write_temp_path: unique per write), checks its size and moves it onto the target with
// "mv -f -T", so a reader sees the old or the whole new file. With `make_parent` the target's
// folder is made first when missing (a folder that cannot be made shows up as a failed write).
// Three attempts (waits of 300 and 600 ms); then the temporary file is removed and the error is
// "Write failed after 3 attempts: {}", with remote::run's error, "chunk write failed: {}" or
// "atomic move failed: {}". A machine not reached ends it at once with the face's failure.
boost::asio::awaitable<Remote<void>> ssh_write_file(const AppConfig& config, std::string path,
                                                    std::string_view content, bool make_parent = false);

// Copies a remote file to `local_path` (created or replaced; its folder must exist) through
// "base64"; the number of bytes written. Errors: remote::run's, "Remote base64 failed: {}",
// "Base64 decode error: {}", "Cannot write '{}': {}".
boost::asio::awaitable<Remote<std::uint64_t>> ssh_download_base64(const AppConfig& config, std::string remote_path,
                                                                  std::filesystem::path local_path);

// The source directory of a pipeline image ("brindlex-foo:tag" -> foo): "{pipelines base}/foo",
// else "{output base}/foo/foo", else nothing. Fails only when the machine was not reached.
boost::asio::awaitable<Remote<std::optional<std::string>>> find_pipeline_dir(const AppConfig& config, std::string image_name);

// The resolved targets of the symbolic links at most three levels below `dir`, sorted, unique,
// absolute; empty on any failure but a machine not reached.
boost::asio::awaitable<Remote<std::vector<std::string>>> resolve_symlink_targets(const AppConfig& config, std::string dir);

// " -v '{socket}:/var/run/docker.sock' -v /usr/bin/docker:/usr/bin/docker" with the login user's
// rootless Docker socket when there is one, else /var/run/docker.sock. Fails only when the
// machine was not reached.
boost::asio::awaitable<Remote<std::string>> resolve_docker_socket_mount(const AppConfig& config);

// ---- pure pieces, exposed for tests and for tools that build related commands ----

// 16 random hex digits: a word that no file on the host holds by chance, to mark where one part
// of a command's output ends.
std::string random_tag();

// The pipelines base / output base: the setting resolved against repo_path, trailing "/" removed.
std::string pipelines_base(const AppConfig& config);
std::string output_base(const AppConfig& config);

// The pipeline name of an image: a leading "brindlex-" removed once, cut before the first ":".
std::string pipeline_name_of_image(std::string_view image_name);

// What the remote "base64" printed, decoded: its line breaks (and any other Unicode white space)
// dropped, the rest strict Base64. Error: "Base64 decode error: {}".
Result<std::string> decode_base64_output(std::string_view text);

// A temporary name beside `path`: the path followed by `suffix` (which starts with "."), or,
// when that would make the last component longer than a file name may be (255 bytes) though
// the final name fits, the suffix alone in the same directory.
std::string sibling_temp_path(std::string_view path, std::string_view suffix);

// The temporary file of one write: kWriteTempPrefix and 6 random characters in the target's
// folder, in place of its name, so that a path the host takes stays one it takes.
inline constexpr std::string_view kWriteTempPrefix = ".bx-";
std::string write_temp_path(std::string_view path);

// The command of one write attempt, `size` content bytes arriving on its standard input into
// `tmp_path` (in the target's folder); `parent` (unless empty) is made first when missing. It
// first removes temporary files of earlier writes into that folder that were left a minute or
// more ago. It exits kWriteStepFailed when the temporary file could not be written whole,
// kMoveStepFailed when the move failed; on every exit but a kill the temporary file is gone.
// Its input is the content, then kWriteEnd; without that line right after the content (or
// where head read past it) the file's size is counted to tell a whole content.
inline constexpr int kWriteStepFailed = 65;
inline constexpr std::string_view kWriteEnd = "brindlex-write-end\n";
inline constexpr int kMoveStepFailed = 66;
std::string write_file_command(std::string_view path, std::string_view tmp_path, std::uint64_t size,
                               std::string_view parent = {});

// The command of resolve_symlink_targets, and the filter applied to its output.
std::string symlink_targets_command(std::string_view dir);
std::vector<std::string> filter_symlink_targets(std::string_view output, std::string_view dir);

}  // namespace brindlex
