// prepare_input, check_download_status, remove_input, create_symlink and remove_symlink called
// directly on a ToolSet against the SSH test host and its Docker engine. Downloads come
// from an HTTP stub on 127.0.0.1, which the download container reaches through --network host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "support/http_stub.hpp"
#include "tools/input_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using test::call;
using test::q;
using test::unique_name;

// Undoes URL escaping so that a request target can be compared with the plain path: "%27" is read
// as hex 27, which is 39, the single quote. The bound `i + 2 < text.size()` needs two characters
// after the percent sign, so a cut-off "%4" at the end is copied as it stands. Two characters that
// are not hex digits make std::stoi throw.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Asks about the path itself through symlink_status, which does not follow the last link, so a
// link to a directory counts as a link. The error code overload keeps a missing path from
// throwing; it then simply yields false.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Unlike fs::exists on a path, this also sees a link whose target is missing. The EXPECT_FALSE
// checks below depend on that: a dangling link left behind by a refused or failed call would still
// be noticed.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class InputTools : public test::RemoteToolTest {
 protected:
  InputTools() : RemoteToolTest("input-tools") {}
  void SetUp() override {
    // A fatal failure in the base setup returns from here at once, so `input` is only set once
    // `dir` is usable.
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    // Only the name is built here; the directory is not created. Tests that need it make it with
    // sh or let prepare_input do so, and the refusal test relies on it being absent at the start.
    input = dir + "/pipelines_input";
  }
  void TearDown() override {
    // Downloads and the root-owned fixtures belong to root.
    host->run_as_root("rm -rf -- " + q(dir));
  }
  // Where a download keeps its log and exit status: in the workspace.
  std::string progress_file(const std::string& name, const std::string& kind) const {
    // The name goes in verbatim, quotes and dollar signs included, so any use of the result in a
    // shell command has to pass through q(). The kinds used below are "log", "exit" and "pid".
    return dir + "/.brindlex-downloads/brindlex_dl_" + name + "." + kind;
  }

  // Leaving out subdir or filename sends nullopt, which is how a test exercises the tool's own
  // choice: directly in the input directory, under the last segment of the source.
  mcp::ToolResult prepare(const std::string& source, std::optional<std::string> subdir = std::nullopt,
                          std::optional<std::string> filename = std::nullopt) {
    return call(prepare_input(*server, PrepareInputParams{source, std::move(subdir), std::move(filename)}));
  }
  mcp::ToolResult status(const std::string& filename) {
    return call(check_download_status(*server, CheckDownloadParams{filename}));
  }
  mcp::ToolResult remove(const std::string& relative) {
    return call(remove_input(*server, RemoveInputParams{relative}));
  }
  // Polls like an assistant would until the download is no longer in progress (bounded).
  mcp::ToolResult wait_for(const std::string& filename) {
    downloads.push_back(filename);
    // The deadline is checked only after an answer has come back, so there is always at least one
    // status call, and on timeout the last "in progress" answer is returned for the caller's
    // expectations to reject. The call that reports completion also removes the progress files, so
    // the answer that ends the loop must be kept: asking again would give an error.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto answer = status(filename);
      if (!answer.text.starts_with("Download in progress...") || std::chrono::steady_clock::now() > deadline)
        return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // The result is a regular expression, because the PID differs on each run. MatchesRegex has to
  // match the whole text, so callers pass both arguments through regex_escaped first; an unescaped
  // dot in a file name would match any character.
  std::string started_text(const std::string& destination, const std::string& filename) {
    return "Download started in background \\(PID: [0-9]+\\)\\.\nDestination: " + destination +
           "\nNow call check_download_status with filename='" + filename + "' every 10 seconds to monitor progress\\.";
  }

  std::string input;
  std::vector<std::string> downloads;
};

// Puts a backslash before each character that has a meaning in a regular expression, so "a.txt"
// becomes "a\.txt". Slashes and hyphens need none, since the text is never placed inside a bracket
// expression.
std::string regex_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// ---- prepare_input from a URL, and check_download_status ----

TEST_F(InputTools, UrlDownloadGoesFromInProgressToCompleted) {
  test::HttpStub stub;
  const std::string name = unique_name("h12-data-") + ".txt";
  const std::string body = "line one\nline two\n";
  // Slow enough that the first status check sees the download running.
  auto slow = test::StubResponse::text(200, body);
  slow.delay = std::chrono::milliseconds(2500);
  stub.route("GET", "/files/" + name, slow);

  // The slashes around the subdirectory are there on purpose: the destination expected below has
  // exactly one slash on each side of run-001.
  auto started = prepare(stub.base_url() + "/files/" + name, "/run-001/");
  downloads.push_back(name);
  EXPECT_FALSE(started.is_error) << started.text;
  EXPECT_THAT(started.text, MatchesRegex(started_text(regex_escaped(input + "/run-001/" + name), regex_escaped(name))));

  auto running = status(name);
  EXPECT_FALSE(running.is_error);
  EXPECT_EQ(running.text, "Download in progress...\n\nRecent log:\n");

  auto done = wait_for(name);
  EXPECT_FALSE(done.is_error) << done.text;
  // The empty log is part of the contract checked here: a download that goes well writes nothing
  // to it.
  EXPECT_EQ(done.text, "Download completed successfully: " + name + "\n\nLog:\n");
  ASSERT_TRUE(fs::exists(input + "/run-001/" + name));
  EXPECT_EQ(test::read_file(input + "/run-001/" + name), body);
  // Reporting success is what clears the progress files, so these checks only hold after wait_for
  // has returned the completed answer. The status call further down then finds nothing to report
  // on.
  EXPECT_FALSE(present(progress_file(name, "log")));
  EXPECT_FALSE(present(progress_file(name, "exit")));

  // The files are gone: no download of that name is in progress.
  auto gone = status(name);
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.text, "No download of '" + name + "' is known: neither its log nor its exit status is in " + dir +
                           "/.brindlex-downloads (a completed download's are removed once reported). Start it with "
                           "prepare_input.");
}

TEST_F(InputTools, UrlDownloadOf404Fails) {
  test::HttpStub stub;
  const std::string name = unique_name("h12-missing-") + ".txt";
  // No route is registered for this path, so the stub has nothing to serve. Starting still
  // succeeds, because the download runs in the background and its failure shows only in a later
  // status call.
  auto started = prepare(stub.base_url() + "/missing/" + name);
  EXPECT_FALSE(started.is_error) << started.text;
  EXPECT_THAT(started.text, MatchesRegex(started_text(regex_escaped(input + "/" + name), regex_escaped(name))));

  auto failed = wait_for(name);
  EXPECT_TRUE(failed.is_error);
  EXPECT_THAT(failed.text, StartsWith("Download failed (exit code: "));
  // The exact code is left open and only zero is ruled out. Not has no using-declaration above; it
  // is found through its argument, whose type lives in the testing namespace.
  EXPECT_THAT(failed.text, Not(StartsWith("Download failed (exit code: 0)")));
  EXPECT_THAT(failed.text, HasSubstr(").\n\nLog:\n"));
  EXPECT_THAT(failed.text, HasSubstr("404"));
  // A failure leaves both files for the next look.
  EXPECT_TRUE(present(progress_file(name, "log")));
  EXPECT_TRUE(present(progress_file(name, "exit")));
  // Reporting a failure, unlike reporting success, consumes nothing, so a second look must give
  // the same text word for word.
  EXPECT_EQ(status(name).text, failed.text);
}

TEST_F(InputTools, UrlAndFileNameWithShellCharactersArriveLiterally) {
  // Declared before the stub because the handler holds a reference to it: locals are destroyed in
  // reverse order, so the vector outlives the stub.
  std::vector<std::string> targets;
  test::HttpStub stub([&](const test::StubRequest& request) {
    targets.push_back(request.target);
    // The body repeats the decoded target, so the content of the saved file shows which URL really
    // reached the server.
    return test::StubResponse::text(200, "payload for " + percent_decoded(request.target));
  });
  const std::string tag = unique_name("h12-");
  // Each special part would change if a shell saw it unquoted: the apostrophe would open a string,
  // $HOME would expand, the backticks would run id, and the spaces would split the name.
  const std::string name = tag + "-it's $HOME `id` x.txt";
  const std::string path = "/q/" + tag + "-it's$HOME`id`x.txt";
  // The last URL segment becomes the file name; spaces in the override go to the file name only.
  auto started = prepare(stub.base_url() + path, std::nullopt, name);
  EXPECT_FALSE(started.is_error) << started.text;
  EXPECT_THAT(started.text, HasSubstr("\nDestination: " + input + "/" + name + "\n"));
  EXPECT_THAT(wait_for(name).text, StartsWith("Download completed successfully: " + name));
  ASSERT_TRUE(fs::exists(input + "/" + name));
  EXPECT_EQ(test::read_file(input + "/" + name), "payload for " + path);

  // Equals the last segment of `path`, since no filename is given in the second call. It has no
  // spaces, so it differs from `name` and the two downloads do not share progress files.
  const std::string from_url = tag + "-it's$HOME`id`x.txt";
  auto second = prepare(stub.base_url() + path);
  EXPECT_FALSE(second.is_error) << second.text;
  EXPECT_THAT(wait_for(from_url).text, StartsWith("Download completed successfully: " + from_url));
  ASSERT_TRUE(fs::exists(input + "/" + from_url));
  EXPECT_EQ(test::read_file(input + "/" + from_url), "payload for " + path);
  // One request per download. This has to be an ASSERT, because the next line indexes targets[1].
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(percent_decoded(targets[1]), path);
}

TEST_F(InputTools, StatusOfExitFileContents) {
  const std::string name = unique_name("h12-status-it's $x");
  downloads.push_back(name);
  const std::string log = progress_file(name, "log");
  const std::string exit_file = progress_file(name, "exit");
  // Builds the progress files by hand, with no download behind them, so the status answer depends
  // on their contents alone. The status is written as "00" to show that it is compared as text:
  // only a plain "0" counts as success, although both are zero as numbers.
  host->run_as_user("mkdir -p " + q(dir + "/.brindlex-downloads") + " && seq 1 25 | sed 's/^/line /' > " + q(log) + " && echo 00 > " + q(exit_file));
  std::string last20;
  for (int i = 6; i <= 25; ++i) last20 += "line " + std::to_string(i) + (i < 25 ? "\n" : "");

  auto failed = status(name);
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "Download failed (exit code: 00).\n\nLog:\n" + last20);

  // Overwriting works because the failed answer above left both files in place. The log is
  // unchanged, so only the exit status turns the answer into success.
  host->run_as_user("echo 0 > " + q(exit_file));
  auto done = status(name);
  EXPECT_FALSE(done.is_error);
  EXPECT_EQ(done.text, "Download completed successfully: " + name + "\n\nLog:\n" + last20);
  EXPECT_FALSE(present(log));
  EXPECT_FALSE(present(exit_file));
}

// A job that has ended without a status it could give has failed, whatever kept it from giving
// one; only a job that runs (its pid alive, or none recorded) is in progress.
TEST_F(InputTools, StatusOfAJobThatEndedWithoutItsExitStatus) {
  const std::string name = unique_name("h5-status-");
  downloads.push_back(name);
  const std::string log = progress_file(name, "log");
  const std::string exit_file = progress_file(name, "exit");
  const std::string pid_file = progress_file(name, "pid");
  // The single quotes keep the outer shell from expanding $$, so the inner sh prints its own pid
  // and then ends, which leaves the pid of a finished process.
  const std::string dead = trimmed(host->run_as_user("sh -c 'echo $$'").output);
  // The redirections keep the background sleep from holding the command's output open. Its 60
  // seconds are meant to outlast the loop, and the kill at the end of the test stops it early.
  const std::string live = trimmed(host->run_as_user("nohup sleep 60 >/dev/null 2>&1 & echo $!").output);
  const std::string tail = "\n\nLog:\nwget: short write: No space left on device";
  const std::string again = ". A download that did not complete leaves no file under its name; start it again with "
                            "prepare_input once the cause is fixed.";
  // `setup` runs after the loop has removed the exit and pid files and rewritten the log, so each
  // case states only what differs. In the last one, "true" merely fills the place after the && and
  // leaves just the log.
  struct Case {
    std::string name, setup, text;
  } cases[] = {
      {"empty exit file", ": > " + q(exit_file),
       "Download failed: it has ended, but its exit status could not be written to " + exit_file +
           " (the disk that holds it is likely full)" + again + tail},
      {"unreadable exit file", "echo 0 > " + q(exit_file) + " && chmod 000 " + q(exit_file),
       "Download failed: it has ended, but its exit status cannot be read from " + exit_file + ": cat: " + exit_file +
           ": Permission denied" + again + tail},
      {"job gone", "echo " + dead + " > " + q(pid_file),
       "Download failed: its background job has ended without writing its exit status to " + exit_file +
           " (the disk that holds it may be full, or the job was stopped)" + again + tail},
      {"job running", "echo " + live + " > " + q(pid_file),
       "Download in progress...\n\nRecent log:\nwget: short write: No space left on device"},
      {"nothing recorded", "true", "Download in progress...\n\nRecent log:\nwget: short write: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same state. The exit file made unreadable by chmod 000 can still
    // be removed here, since deleting needs write permission on the directory and not on the file.
    host->run_as_user("mkdir -p " + q(dir + "/.brindlex-downloads") + " && rm -f " + q(exit_file) + " " + q(pid_file) +
                      " && echo 'wget: short write: No space left on device' > " + q(log) + " && " + c.setup);
    auto answer = status(name);
    // The expected flag is derived from the expected text: each answer other than "Download in
    // progress" must be an error.
    EXPECT_EQ(answer.is_error, !c.text.starts_with("Download in progress"));
    EXPECT_EQ(answer.text, c.text);
    EXPECT_TRUE(present(log));  // kept for the next look
  }
  host->run_as_user("kill " + live);
}

// A tmpfs of `size` mounted at `at` for the test's length; "full" fills it to the last block.
struct SmallDisk {
  // The member is spelled `this->at` throughout, because the parameter of the same name has
  // already been moved from. Mode 0777 lets the ordinary test user write to a mount made by root.
  SmallDisk(const test::TestHost* host, std::string at, std::string size, bool full) : host(host), at(std::move(at)) {
    auto mounted = host->run_as_root("mkdir -p " + q(this->at) + " && mount -t tmpfs -o size=" + size +
                                     ",mode=0777 tmpfs " + q(this->at));
    EXPECT_EQ(mounted.status, 0) << mounted.output;
    // dd stops with an error once no block is left, which is the aim here, so its message is
    // dropped and "; true" hides its status.
    if (full) host->run_as_root("dd if=/dev/zero of=" + q(this->at + "/fill") + " bs=4k 2>/dev/null; true");
  }
  // The lazy unmount detaches the disk even if a process still has files open on it. As a local of
  // the test body it goes before TearDown runs, whose rm could not remove a directory that is
  // still a mount point.
  ~SmallDisk() { host->run_as_root("umount -l " + q(at)); }
  const test::TestHost* host;
  std::string at;
};

// A download that does not fit leaves nothing under the input's name, nor its temporary file, and
// its answer is wget's own failure and status, not the fallback's "curl: not found".
TEST_F(InputTools, DownloadOntoAFullDiskLeavesNoPartialFile) {
  test::HttpStub stub;
  const std::string name = unique_name("h5-big-") + ".bin";
  // 3u << 20 is 3 MiB, or 3145728 bytes, three times the 1 MiB disk mounted over the input
  // directory, so the write has to fail partway.
  stub.route("GET", "/files/" + name, test::StubResponse::text(200, std::string(3u << 20, 'x')));
  const SmallDisk disk(host, input, "1m", false);
  auto started = prepare(stub.base_url() + "/files/" + name);
  EXPECT_FALSE(started.is_error) << started.text;
  auto failed = wait_for(name);
  EXPECT_TRUE(failed.is_error);
  // Status 1 together with a log that begins with "wget: " shows that the first tool's result was
  // kept; a shell reports 127 for a command it cannot find.
  EXPECT_THAT(failed.text, StartsWith("Download failed (exit code: 1).\n\nLog:\nwget: "));
  EXPECT_THAT(failed.text, HasSubstr("No space left on device"));
  EXPECT_THAT(failed.text, Not(HasSubstr("curl")));
  // ls -A also lists names that begin with a dot, so a hidden temporary file would show up here
  // too.
  EXPECT_EQ(host->run_as_root("ls -A " + q(input)).output, "");
}

// Progress files on a full disk: the exit status cannot be written, and the download that ended is
// answered as failed, naming why, never as in progress. The file itself arrived whole.
TEST_F(InputTools, DownloadWhoseStatusCannotBeWrittenIsNoDownloadInProgress) {
  test::HttpStub stub;
  const std::string name = unique_name("h5-small-") + ".txt";
  stub.route("GET", "/files/" + name, test::StubResponse::text(200, "whole\n"));
  // Only the progress directory is on the full disk, while the input directory stays on the normal
  // one. That separates the two outcomes: the file can arrive whole although its status cannot be
  // stored.
  const SmallDisk disk(host, dir + "/.brindlex-downloads", "256k", true);
  auto started = prepare(stub.base_url() + "/files/" + name);
  EXPECT_FALSE(started.is_error) << started.text;
  auto failed = wait_for(name);
  EXPECT_TRUE(failed.is_error);
  // This is the wording of the "empty exit file" case above: the file can be created on the full
  // disk, but its content does not fit. The log is empty for this download as well.
  EXPECT_EQ(failed.text, "Download failed: it has ended, but its exit status could not be written to " +
                             progress_file(name, "exit") +
                             " (the disk that holds it is likely full). A download that did not complete leaves no "
                             "file under its name; start it again with prepare_input once the cause is fixed.\n\n"
                             "Log:\n");
  EXPECT_EQ(test::read_file(input + "/" + name), "whole\n");
}

// ---- prepare_input from a path ----

TEST_F(InputTools, PathSourceIsLinked) {
  sh("mkdir -p data/reads && echo x > data/reads/sample.fastq");
  const std::string file = dir + "/data/reads/sample.fastq";
  auto linked = prepare(file, "run-001");
  EXPECT_FALSE(linked.is_error) << linked.text;
  EXPECT_EQ(linked.text,
            "Linked: " + input + "/run-001/sample.fastq -> " + file + "\nUse as input_dir: " + input + "/run-001");
  ASSERT_TRUE(is_link(input + "/run-001/sample.fastq"));
  EXPECT_EQ(fs::read_symlink(input + "/run-001/sample.fastq"), file);

  // A directory linked twice: the link is replaced, nothing appears inside the directory.
  const std::string reads = dir + "/data/reads/./";
  for (int i = 0; i < 2; ++i) {
    auto again = prepare(reads, std::nullopt, "ignored.txt");
    EXPECT_EQ(again.text, "Linked: " + input + "/reads -> " + reads + "\nUse as input_dir: " + input);
  }
  EXPECT_EQ(fs::read_symlink(input + "/reads"), reads);
  // Linking onto an existing link to a directory would, if the link were followed, put the new one
  // inside that directory as reads/reads.
  EXPECT_FALSE(present(dir + "/data/reads/reads"));

  auto missing = prepare(dir + "/nope.fastq");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Source path '" + dir + "/nope.fastq' does not exist on the remote server.\nFallback: use "
                          "create_symlink with source='" + dir + "/nope.fastq' target='" + input + "/nope.fastq'");
  EXPECT_FALSE(present(input + "/nope.fastq"));

  // Upper-case schemes are paths.
  auto upper = prepare("HTTP://example/x");
  EXPECT_EQ(upper.text, "Source path 'HTTP://example/x' does not exist on the remote server.\nFallback: use "
                        "create_symlink with source='HTTP://example/x' target='" + input + "/x'");
}

// ---- confinement of prepare_input ----

TEST_F(InputTools, PrepareRefusesWhatWouldLeaveTheInputDirectory) {
  sh("echo x > src.txt");
  const std::string source = dir + "/src.txt";
  struct Case {
    std::string source;
    std::optional<std::string> subdir, filename;
    std::string named;
  };
  // `named` is the text the refusal has to quote. The bare dots carry their quotes, since a lone
  // "." would be found in almost any sentence. In "a/../../b" the first ".." cancels "a" and the
  // second leaves the input directory, which is why dir + "/b" is checked at the end.
  const std::vector<Case> cases = {
      {source, "../elsewhere", std::nullopt, "../elsewhere"},
      {source, "a/../../b", std::nullopt, "a/../../b"},
      {"http://127.0.0.1:9/x.txt", "..", std::nullopt, ".."},
      {"http://127.0.0.1:9/x.txt", std::nullopt, "a/b.txt", "a/b.txt"},
      {"http://127.0.0.1:9/x.txt", std::nullopt, ".", "'.'"},
      {"http://127.0.0.1:9/x.txt", std::nullopt, "..", "'..'"},
      {"http://127.0.0.1:9/files/..", std::nullopt, std::nullopt, "'..'"},
  };
  for (const auto& c : cases) {
    auto refused = prepare(c.source, c.subdir, c.filename);
    EXPECT_TRUE(refused.is_error) << c.named;
    EXPECT_THAT(refused.text, StartsWith("Refused: ")) << c.named;
    EXPECT_THAT(refused.text, HasSubstr(c.named));
  }
  // Refused before any remote command: not even the input directory was made.
  EXPECT_FALSE(present(input));
  EXPECT_FALSE(present(dir + "/elsewhere"));
  EXPECT_FALSE(present(dir + "/b"));
}

TEST_F(InputTools, PrepareRefusesALinkedSubdirAndAnUnusableBase) {
  const std::string outside = host->make_remote_dir("input-tools-outside");
  sh("echo x > src.txt && mkdir -p pipelines_input && ln -s " + q(outside) + " pipelines_input/linked");
  const std::string source = dir + "/src.txt";
  // None of these contains "..", so looking at the text alone would let them pass; the refusal
  // depends on resolving the link on the host. They cover the link itself, a new directory below
  // it, and the same with extra slashes and a "." segment.
  for (const std::string subdir : {"linked", "linked/new", "/linked/./deeper/"}) {
    auto refused = prepare(source, subdir);
    EXPECT_TRUE(refused.is_error) << subdir;
    EXPECT_THAT(refused.text, StartsWith("Refused: target directory '" + input + "/"));
    EXPECT_THAT(refused.text, HasSubstr("outside the input directory"));
  }
  auto download = prepare("http://127.0.0.1:9/x.txt", "linked");
  EXPECT_THAT(download.text, StartsWith("Refused: "));
  EXPECT_TRUE(fs::is_empty(outside));  // no link, no directory, no download
  // `outside` is not under `dir`, so TearDown does not reach it and the test has to remove it
  // itself.
  host->run_as_root("rm -rf -- " + q(outside));

  settings.input_dir = "/";
  save();
  auto root = prepare(source);
  EXPECT_TRUE(root.is_error);
  EXPECT_THAT(root.text, StartsWith("Refused: target directory '/' is not inside the input directory: "));
  EXPECT_FALSE(present("/src.txt"));

  // Resolves to "/", so it must be refused like the plain root above, although it does not look
  // like it.
  settings.input_dir = "/tmp/..";
  save();
  EXPECT_THAT(prepare(source).text, StartsWith("Refused: "));
  EXPECT_FALSE(present("/src.txt"));
}

TEST_F(InputTools, UnreachableHostIsNoAnswer) {
  settings.ssh_port = 1;
  save();
  // No host to ask is no answer: never "Download in progress...".
  EXPECT_THAT(test::unreachable_error(prepare_input(*server, PrepareInputParams{"/x", std::nullopt, std::nullopt})),
              StartsWith("TCP connect failed: "));
  EXPECT_THAT(test::unreachable_error(check_download_status(*server, CheckDownloadParams{"whatever"})),
              StartsWith("TCP connect failed: "));
}

// ---- create_symlink / remove_symlink ----

TEST_F(InputTools, SymlinkRoundTrip) {
  sh("mkdir -p data && echo x > data/f.txt");
  const std::string source = dir + "/data/f.txt";
  // Neither "links" nor "deep" exists yet, so this also checks that missing parent directories are
  // created, and that a name with an apostrophe and a space survives.
  const std::string target = dir + "/links/deep/it's link";
  auto created = call(create_symlink(*server, CreateSymlinkParams{source, target}));
  EXPECT_FALSE(created.is_error) << created.text;
  EXPECT_EQ(created.text, "Symlink created: " + target + " -> " + source);
  EXPECT_EQ(fs::read_symlink(target), source);

  auto missing = call(create_symlink(*server, CreateSymlinkParams{dir + "/nope", dir + "/other/link"}));
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "Source path '" + dir + "/nope' does not exist on remote server");
  // The source is checked before the target's parents are made, so a refused call leaves no empty
  // directory behind.
  EXPECT_FALSE(present(dir + "/other"));

  auto removed = call(remove_symlink(*server, RemoveSymlinkParams{target}));
  EXPECT_FALSE(removed.is_error) << removed.text;
  EXPECT_EQ(removed.text, "Symlink '" + target + "' removed");
  EXPECT_FALSE(present(target));
  EXPECT_TRUE(fs::exists(source));

  // A link already removed, a regular file and a directory all get the same answer, and none of
  // them is touched. This is what keeps remove_symlink from deleting real data.
  for (const std::string& path : {target, source, dir + "/data"}) {
    auto refused = call(remove_symlink(*server, RemoveSymlinkParams{path}));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.text, "'" + path + "' is not a symlink or does not exist");
  }
  EXPECT_TRUE(fs::exists(source));

  // A Windows path is translated before it is used: the drive becomes /mnt/c in lower case and the
  // backslashes become slashes. The answer names the translated path.
  auto windows = call(remove_symlink(*server, RemoveSymlinkParams{"C:\\no\\such"}));
  EXPECT_EQ(windows.text, "'/mnt/c/no/such' is not a symlink or does not exist");
}

// ---- remove_input ----

TEST_F(InputTools, RemoveInputRemovesLinksFilesAndDirectories) {
  const std::string outside = host->make_remote_dir("input-tools-kept");
  sh("echo keep > " + q(outside + "/kept.txt"));
  sh("mkdir -p pipelines_input/run-001/sub && echo x > pipelines_input/run-001/data.fastq && "
     "echo y > pipelines_input/run-001/sub/deep.txt && ln -s " + q(outside) + " pipelines_input/linked");

  // Removing a link must take away the link only; the file behind it is read back afterwards to
  // prove that.
  auto link = remove("linked");
  EXPECT_FALSE(link.is_error) << link.text;
  EXPECT_EQ(link.text, "Removed symlink: " + input + "/linked");
  EXPECT_FALSE(present(input + "/linked"));
  EXPECT_EQ(test::read_file(outside + "/kept.txt"), "keep\n");
  host->run_as_root("rm -rf -- " + q(outside));

  auto file = remove("/run-001/data.fastq/");
  EXPECT_FALSE(file.is_error) << file.text;
  EXPECT_EQ(file.text, "Removed: " + input + "/run-001/data.fastq");
  EXPECT_FALSE(present(input + "/run-001/data.fastq"));

  // An absent path counts as removed, so repeating a removal is no error.
  EXPECT_EQ(remove("run-001/absent").text, "Removed: " + input + "/run-001/absent");

  auto tree = remove("run-001");
  EXPECT_FALSE(tree.is_error) << tree.text;
  EXPECT_EQ(tree.text, "Removed: " + input + "/run-001");
  EXPECT_FALSE(present(input + "/run-001"));
  EXPECT_TRUE(fs::is_directory(input));
}

TEST_F(InputTools, RemoveInputFallsBackToAContainerForRootOwnedFiles) {
  sh("mkdir -p pipelines_input");
  // Deleting f needs write permission on `inner`, which belongs to root with mode 755, so the
  // ordinary user's attempt fails and the container has to do it. The explicit chmod makes this
  // independent of root's umask.
  host->run_as_root("mkdir -p " + q(input + "/rooted/inner") + " && touch " + q(input + "/rooted/inner/f") +
                    " && chmod 755 " + q(input + "/rooted/inner"));
  auto removed = remove("rooted");
  EXPECT_FALSE(removed.is_error) << removed.text;
  EXPECT_EQ(removed.text, "Removed via Docker (root-owned): " + input + "/rooted");
  EXPECT_FALSE(present(input + "/rooted"));
  EXPECT_TRUE(fs::is_directory(input));
}

TEST_F(InputTools, RemoveInputRefusals) {
  const std::string outside = host->make_remote_dir("input-tools-outside");
  sh("echo keep > " + q(outside + "/kept.txt"));
  sh("mkdir -p pipelines_input/a && echo x > pipelines_input/a/f && ln -s " + q(outside) + " pipelines_input/linked");
  // These either climb out of the input directory or name the directory itself: "a/.." leads back
  // to it, and the slash and dot forms reduce to it. Both kinds must be refused, since removing
  // the base would take all inputs with it.
  for (const std::string path : {"..", "a/../../x", "a/..", "", "/", "///", ".", "./", "/./."}) {
    auto refused = remove(path);
    EXPECT_TRUE(refused.is_error) << path;
    EXPECT_THAT(refused.text, StartsWith("Refused to remove '" + path + "': ")) << path;
  }
  // The link itself may be removed, as an earlier test shows, but a path that goes through it may
  // not, because the file it reaches lies elsewhere. The refusal names that resolved place.
  auto through_link = remove("linked/kept.txt");
  EXPECT_TRUE(through_link.is_error);
  EXPECT_THAT(through_link.text, StartsWith("Refused to remove 'linked/kept.txt': it is not inside the input directory"));
  EXPECT_THAT(through_link.text, HasSubstr(outside));
  EXPECT_EQ(test::read_file(outside + "/kept.txt"), "keep\n");
  EXPECT_EQ(test::read_file(input + "/a/f"), "x\n");
  host->run_as_root("rm -rf -- " + q(outside));

  // Bases that hold the whole machine, or nothing that resolves: the names used here do not
  // exist, so a missed refusal shows as "Removed: ..." without doing harm.
  const std::string absent = unique_name("h12-absent-");
  struct Base {
    std::string repo_path, input_dir;
  };
  // With these bases the relative name alone is harmless, so the refusal has to come from checking
  // the base. "/tmp/.." and "//" are other spellings of the root directory.
  for (const auto& base : {Base{dir, "/"}, Base{"", ""}, Base{dir, "/tmp/.."}, Base{"", "//"}}) {
    settings.repo_path = base.repo_path;
    settings.input_dir = base.input_dir;
    save();
    auto refused = remove(absent);
    EXPECT_TRUE(refused.is_error) << base.input_dir;
    EXPECT_THAT(refused.text, StartsWith("Refused to remove '" + absent + "': ")) << base.input_dir;
  }
}

}  // namespace
}  // namespace brindlex
