/*
 * Checks the remote file and command operations at two levels. The first tests call pure helpers
 * (Base64, path building, link filtering) with literals, and the RemoteOps tests run coroutines
 * over SSH against a test host whose disk this process also sees directly. That second view is
 * what makes the checks independent: bytes written through SSH are read back from the disk, and
 * fixtures put on the disk are read through SSH. Saving `settings` rewrites what the next
 * `server->config()` returns, so a test that changes them must save before it asks for the config.
 */
#include "tools/remote_ops.hpp"
#include "core/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/shell_escape.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives one coroutine to its end and hands back its result, so that plain, non-coroutine test
// bodies can call the asynchronous operations.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return test::run_to_end(std::move(task));
}

// Since 7 is odd, a run of 256 indices gives all 256 byte values, and `i / 256` shifts the next
// run by one: index 0 gives 0, index 1 gives 7, index 256 gives 1792 + 1, which is 1 in the low
// byte. Neighbouring blocks therefore differ, and a lost or swapped block shows up in a
// comparison.
std::string all_bytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// ---- pure pieces ---------------------------------------------------------------------------

TEST(Base64, KnownVectorsAndRoundTrip) {
  // These are C strings, so none can hold a zero byte; the loop over `every` covers that. The last
  // pair needs the slash of the standard alphabet: ff fe splits into the values 63, 63 and 56.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
  // The lengths meet all remainders of division by 3: 0, 3 and 255 need no padding, 2 needs one
  // sign, 1 and 256 need two.
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u}) {
    auto sub = every.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(sub)), sub) << n;
  }
}

// A byte string must have exactly one accepted encoding. "Zh==" would give the same byte as
// "Zg==", but 'h' is 33, whose low four bits are not zero; "Zm9=" likewise leaves a stray bit
// beside "Zm8=". Missing or early padding, a line break and the URL alphabet are refused as well.
TEST(Base64, DecodeRefusesNonCanonicalInput) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "Zh==", "Zm9=", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, RemoteOutputLosesItsLineBreaksThenDecodesStrictly) {
  EXPECT_EQ(decode_base64_output("Zm9v\nYmFy\r\n"), std::string("foobar"));
  EXPECT_EQ(decode_base64_output(" Zm9v\xC2\xA0YmE=\t"), std::string("fooba"));  // U+00A0 is white space too
  EXPECT_EQ(decode_base64_output(""), std::string(""));
  // The length in the message is counted after the line break is gone: 4 + 3 characters make 7.
  auto bad = decode_base64_output("Zm9v\nYmE");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Base64 decode error: invalid length 7 (not a multiple of 4)");
}

// A file name may take 255 bytes and the suffix takes 30, so a final name of up to 225 bytes can
// carry it. Whichever form is chosen, the temporary file stays in the target's directory, which
// keeps the later move within one file system.
TEST(SiblingTempPath, FitsWheneverTheFinalNameFits) {
  const std::string suffix = ".brindlex-tmp.0123456789abcdef";
  EXPECT_EQ(sibling_temp_path("/d/f.txt", suffix), "/d/f.txt" + suffix);
  EXPECT_EQ(sibling_temp_path("f.txt", suffix), "f.txt" + suffix);
  const std::string fits(255 - suffix.size(), 'n');
  EXPECT_EQ(sibling_temp_path("/d/" + fits, suffix), "/d/" + fits + suffix);
  // One byte more and the suffix alone stands in the same directory.
  EXPECT_EQ(sibling_temp_path("/d/" + fits + "n", suffix), "/d/" + suffix);
  EXPECT_EQ(sibling_temp_path(std::string(255, 'n'), suffix), suffix);
}

// The prefix is removed once and only in lower case, and the tag is cut at the first colon, so
// "a:b:c" gives "a".
TEST(PipelineName, FromImageName) {
  const std::pair<const char*, const char*> cases[] = {
      {"brindlex-rnaseq:latest", "rnaseq"}, {"brindlex-foo", "foo"},         {"foo", "foo"},
      {"Brindlex-foo", "Brindlex-foo"},     {"brindlex-brindlex-x", "brindlex-x"}, {"a:b:c", "a"},
      {"", ""}};
  for (auto [image, name] : cases) EXPECT_EQ(pipeline_name_of_image(image), name) << image;
}

// A relative folder is joined to repo_path with a single slash, while an absolute one stands
// alone. Repeated trailing slashes all go, as "pipes//" shows.
TEST(Bases, ResolvedAgainstRepoPathWithoutTrailingSlash) {
  AppConfig c;
  c.repo_path = "/home/u/ws/";
  c.pipelines_dir = "pipes//";
  c.output_dir = "/abs/out/";
  EXPECT_EQ(pipelines_base(c), "/home/u/ws/pipes");
  EXPECT_EQ(output_base(c), "/abs/out");
}

TEST(SymlinkTargets, CommandAndFilter) {
  // The folder itself is resolved first because find does not descend into a starting point that
  // is a symbolic link. The quote in the name is closed, escaped and opened again, and `sort -u`
  // folds links that share a target.
  EXPECT_EQ(symlink_targets_command("/in/it's"),
            "real=$(readlink -f -- '/in/it'\\''s' 2>/dev/null); find \"$real\" -maxdepth 3 -type l -exec readlink -f "
            "'{}' \\; 2>/dev/null | sort -u");
  // Of the trimmed lines, empty ones, relative ones and the input folder itself are dropped, which
  // leaves two.
  EXPECT_EQ(filter_symlink_targets("\n/data/a\r\n  /data/b  \nrelative\n/in\n\n", "/in"),
            (std::vector<std::string>{"/data/a", "/data/b"}));
  EXPECT_TRUE(filter_symlink_targets("", "/in").empty());
}

// ---- against the real test host ----------------------------------------------------------

class RemoteOps : public test::RemoteToolTest {
 protected:
  RemoteOps() : RemoteToolTest("remote-ops", /*dir_is_workspace=*/false) {}

  // Writes a fixture straight onto the host's disk, owned by the test account.
  void put(const std::string& path, const std::string& bytes) {
    test::write_file(path, bytes);
    host->run_as_root("chown " + host->user() + ": " + quote_word(path));
  }
  // Reads past the SSH operations, so a fault in reading cannot hide one in writing.
  static std::string disk(const std::string& path) { return test::read_file(path); }
  // Lists dot files too, so a leftover temporary file is seen even when its name is the bare
  // suffix. Directory order is unspecified, hence the sort.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RemoteOps, RunGivesCleanedOutputAndStatus) {
  auto ok = run(remote::run(server->config(), "printf '  hello \\n\\n'"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->output, "hello");
  EXPECT_EQ(ok->exit_status, 0);

  // A command that ran and exited with 1 is still a value, not an error; callers have to look at
  // exit_status. The two streams come back as one text, standard output first.
  auto failed = run(remote::run(server->config(), "echo out; echo err >&2; exit 1"));
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->output, "out\n\nerr");
  EXPECT_EQ(failed->exit_status, 1);
}

TEST_F(RemoteOps, RunReadsSettingsForEveryCommand) {
  // The change is made on a copy, so `settings` keeps the working port for the save that restores
  // it below.
  AppConfig unreachable = settings;
  unreachable.ssh_port = 1;  // nothing listens there
  ASSERT_TRUE(unreachable.save().has_value());
  // A command that could not be run at all is no answer of the host: its failure says so, and the
  // operations built on it hand it up unchanged, never an answer of their own.
  auto unreached_run = run(remote::run(server->config(), "echo hi"));
  ASSERT_FALSE(unreached_run.has_value()) << "an unreachable host answered";
  EXPECT_TRUE(unreached(unreached_run.error()));
  EXPECT_THAT(unreached_run.error().text, HasSubstr("(after 3 attempts)"));
  auto unreached_within = run(remote::run_within(server->config(), "echo hi", 30));
  ASSERT_FALSE(unreached_within.has_value());
  EXPECT_TRUE(unreached(unreached_within.error()));
  EXPECT_FALSE(unreached_within.error().timed_out);  // no answer, but not for want of time
  EXPECT_TRUE(unreached(run(ssh_read_file(server->config(), dir + "/x"))));
  EXPECT_TRUE(unreached(run(find_pipeline_dir(server->config(), "brindlex-x"))));
  EXPECT_TRUE(unreached(run(resolve_symlink_targets(server->config(), dir))));
  EXPECT_TRUE(unreached(run(resolve_docker_socket_mount(server->config()))));
  EXPECT_TRUE(unreached(run(ssh_write_file(server->config(), dir + "/w", "x"))));

  // Saving the good settings is enough for the same server object to reach the host again; the
  // earlier failures leave nothing behind.
  ASSERT_TRUE(settings.save().has_value());
  EXPECT_EQ(run(remote::run(server->config(), "echo hi")).value().output, "hi");
}

// The settings come from the caller (read once per tool call), never from the file behind its back.
TEST_F(RemoteOps, RunUsesTheSettingsItIsGiven) {
  // Has to be taken before the save below, or it would hold the unreachable port as well.
  const AppConfig given = server->config();
  AppConfig unreachable = settings;
  unreachable.ssh_port = 1;
  ASSERT_TRUE(unreachable.save().has_value());
  EXPECT_EQ(run(remote::run(given, "echo hi")).value().output, "hi");
  // A missing file is used on purpose: the "Failed to read" prefix at position 0 shows that the
  // host itself answered through the given settings.
  EXPECT_EQ(run(ssh_read_file(given, dir + "/none")).error().text.rfind("Failed to read: ", 0), 0u);
  // Proves that the unreachable port really was saved, without which the checks above would pass
  // for no reason.
  EXPECT_TRUE(unreached(run(remote::run(server->config(), "echo hi"))));
}

TEST_F(RemoteOps, TimedRunAbandonsButDoesNotStopTheCommand) {
  const std::string marker = dir + "/finished";
  auto started = std::chrono::steady_clock::now();
  // The marker appears only after a sleep five times as long as the limit, so its absence now and
  // its presence later separate giving up the wait from ending the command.
  auto result = run(remote::run_within(server->config(), "sleep 10 && touch " + quote_word(marker), 2));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "SSH command timed out after 2s");
  EXPECT_TRUE(result.error().timed_out);
  // A timeout is reported as `failed` with timed_out set, unlike the unreachable host above,
  // because the command may well have started.
  EXPECT_EQ(result.error().kind, SshFailureKind::failed);
  // Leaves 6 seconds of slack over the limit for a slow connection, yet stays below the 10 seconds
  // that waiting for the command would take.
  EXPECT_LT(waited, std::chrono::seconds(8));
  EXPECT_FALSE(fs::exists(marker));

  // The command goes on and ends on the host.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls rather than sleeping for a fixed time, so the test goes on as soon as the marker is
  // there and gives up after 30 seconds.
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fs::exists(marker));

  auto quick = run(remote::run_within(server->config(), "echo quick; exit 3", 30));
  ASSERT_TRUE(quick.has_value()) << quick.error();
  EXPECT_EQ(quick->output, "quick");
  EXPECT_EQ(quick->exit_status, 3);
}

// More than one channel window (4 MiB) of Base64, so the input waits on the host's reading.
TEST_F(RemoteOps, WriteAndDownloadEveryByteValue) {
  // 6291457 bytes encode to 8388612, about two windows' worth. The odd byte at the end also forces
  // two padding signs after a long stream.
  const std::string content = all_bytes(6 * 1024 * 1024 + 1);
  const std::string target = dir + "/blob.bin";
  auto written = run(ssh_write_file(server->config(), target, content));
  ASSERT_TRUE(written.has_value()) << written.error();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(disk(target) == content);
  EXPECT_EQ(entries(), std::vector<std::string>{"blob.bin"});  // no temporary file left

  const fs::path local = home.path() / "blob.copy";
  auto downloaded = run(ssh_download_base64(server->config(), target, local));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  // The count returned is of decoded bytes, not of the Base64 text that crossed the connection.
  EXPECT_EQ(*downloaded, content.size());
  EXPECT_TRUE(test::read_file(local) == content);
}

// Every Base64 padding, and bytes a shell would take for its own.
TEST_F(RemoteOps, WriteSizesAndShellBytes) {
  // The same target is written again in each round, so from the second size on this also replaces
  // an existing file. Size 0 must still create an empty one.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 65537u}) {
    const std::string target = dir + "/sized";
    const std::string content = all_bytes(size);
    auto written = run(ssh_write_file(server->config(), target, content));
    ASSERT_TRUE(written.has_value()) << size << ": " << written.error();
    EXPECT_TRUE(disk(target) == content) << size;
  }
  // The explicit length of 20 is needed because the text holds a zero byte, at which a plain C
  // string would end and lose "end".
  const std::string tricky = std::string("it's\n$HOME `id`\\\0end", 20);
  ASSERT_TRUE(run(ssh_write_file(server->config(), dir + "/tricky", tricky)).has_value());
  EXPECT_EQ(disk(dir + "/tricky"), tricky);
  EXPECT_EQ(entries(), (std::vector<std::string>{"sized", "tricky"}));
}

TEST_F(RemoteOps, WriteThatNeverSucceedsRetriesThenFails) {
  auto started = std::chrono::steady_clock::now();
  // The parent folder stays missing, so no retry can help and all three attempts are used up.
  auto written = run(ssh_write_file(server->config(), dir + "/missing-dir/f", "data"));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().text, StartsWith("Write failed after 3 attempts: chunk write failed: "));
  EXPECT_THAT(written.error().text, HasSubstr("missing-dir"));
  EXPECT_GE(waited, std::chrono::milliseconds(900));  // waits of 300 and 600 ms between attempts

  // With make_parent the folder is made first.
  ASSERT_TRUE(run(ssh_write_file(server->config(), dir + "/missing-dir/deeper/f", "data", true)).has_value());
  EXPECT_EQ(disk(dir + "/missing-dir/deeper/f"), "data");
}

// A disk that fills up half-way: the write fails, and the target keeps its old bytes.
TEST_F(RemoteOps, WriteFailingHalfWayLeavesTargetUntouched) {
  const std::string small = dir + "/small";
  auto mounted = host->run_as_root("mkdir -p " + quote_word(small) + " && mount -t tmpfs -o size=256k,mode=0777 tmpfs " +
                                   quote_word(small));
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  // Declared once the mount has succeeded, so its destructor unmounts on an early return from a
  // failed ASSERT too, and before the fixture's own teardown starts.
  struct Unmount {
    const test::TestHost& host;
    std::string at;
    ~Unmount() { host.run_as_root("umount " + quote_word(at)); }
  } unmount{*host, small};
  const std::string target = small + "/keep.txt";
  // Must come after the mount, which would otherwise hide the file beneath it.
  put(target, "old content");

  // 1 MiB cannot fit into 256 KiB. The temporary file lies beside the target and so fills this
  // small disk, while the target is not touched before the move.
  auto written = run(ssh_write_file(server->config(), target, all_bytes(1024 * 1024)));
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().text, StartsWith("Write failed after 3 attempts: chunk write failed: "));
  EXPECT_THAT(written.error().text, HasSubstr("No space left on device"));
  EXPECT_EQ(disk(target), "old content");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(small)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});  // the temporary file is removed
}

// A folder in the target's place: the move fails, and the folder stays as it was.
TEST_F(RemoteOps, WriteOntoAFolderFailsAtTheMove) {
  // A plain mv onto a folder would put the temporary file inside it and report success. The write
  // has to fail instead, and with the folder's content still in place.
  host->run_as_user("mkdir -p " + quote_word(dir + "/taken/inside"));
  auto written = run(ssh_write_file(server->config(), dir + "/taken", "data"));
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().text, StartsWith("Write failed after 3 attempts: atomic move failed: mv: "));
  EXPECT_TRUE(fs::is_directory(dir + "/taken/inside"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(RemoteOps, ConcurrentWritesOfOneTargetNeverMix) {
  const std::string target = dir + "/shared";
  // Each content is one repeated letter, so any mixture of the two writes would equal neither
  // string.
  const std::string a(100 * 1024, 'a'), b(100 * 1024, 'b');
  const AppConfig config = server->config();
  boost::asio::io_context io;
  // Spawning only queues the coroutines; both start in io.run() and take turns on this thread. The
  // futures may be read only after that, as get() would otherwise wait for work that nobody runs.
  auto fa = boost::asio::co_spawn(io, ssh_write_file(config, target, a), boost::asio::use_future);
  auto fb = boost::asio::co_spawn(io, ssh_write_file(config, target, b), boost::asio::use_future);
  io.run();
  ASSERT_TRUE(fa.get().has_value());
  ASSERT_TRUE(fb.get().has_value());
  const std::string result = disk(target);
  // Either write may move its file last, so both outcomes are right; only a blend or a leftover
  // file is wrong.
  EXPECT_TRUE(result == a || result == b);
  EXPECT_EQ(entries(), std::vector<std::string>{"shared"});
}

TEST_F(RemoteOps, QuotingRoundTripsThroughEveryOperation) {
  // These paths all begin with `dir`, so they test shell quoting; a leading dash in the name
  // cannot be taken for an option here.
  for (std::string name : {"it's", "$HOME", "`id`", "two words", "-rf", "--help", "a\"b\\c", "semi;colon&|>"}) {
    const std::string path = dir + "/" + name;
    const std::string content = "content of " + name;
    ASSERT_TRUE(run(ssh_write_file(server->config(), path, content)).has_value()) << name;
    EXPECT_EQ(disk(path), content) << name;
    EXPECT_EQ(run(ssh_read_file(server->config(), path)), content) << name;
    const fs::path local = home.path() / "copy";
    EXPECT_EQ(run(ssh_download_base64(server->config(), path, local)), content.size()) << name;
    EXPECT_EQ(test::read_file(local), content) << name;
  }
  // Relative names that look like options reach the commands as operands too.
  for (std::string name : {"-n", "--version"}) {
    ASSERT_TRUE(run(ssh_write_file(server->config(), name, "x" + name)).has_value()) << name;
    EXPECT_EQ(run(ssh_read_file(server->config(), name)), "x" + name);
    // The tilde stays outside the quotes so that the shell expands it: relative names land in the
    // account's home, which is why the count below is still the eight names from the first loop.
    host->run_as_user("rm -f -- ~/'" + name + "'");
  }
  EXPECT_EQ(entries().size(), 8u);
}

TEST_F(RemoteOps, ReadTrimsAndReportsFailures) {
  // Reading trims both ends and keeps the inner line break, so it is not byte-exact; the download
  // is the operation that is.
  put(dir + "/t.txt", "\n  line one\nline two\n\n");
  EXPECT_EQ(run(ssh_read_file(server->config(), dir + "/t.txt")), "line one\nline two");
  auto missing = run(ssh_read_file(server->config(), dir + "/nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text, StartsWith("Failed to read: "));
  EXPECT_THAT(missing.error().text, HasSubstr("No such file or directory"));
}

TEST_F(RemoteOps, DownloadFailures) {
  put(dir + "/f", "bytes");
  auto no_folder = home.path() / "no-such-folder" / "f";
  auto result = run(ssh_download_base64(server->config(), dir + "/f", no_folder));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().text, StartsWith("Cannot write '" + no_folder.string() + "': "));
  EXPECT_THAT(result.error().text, HasSubstr("No such file or directory"));

  // The failure on the host must come before the local file is created, or an empty "x" would be
  // left behind.
  auto remote_missing = run(ssh_download_base64(server->config(), dir + "/none", home.path() / "x"));
  ASSERT_FALSE(remote_missing.has_value());
  EXPECT_THAT(remote_missing.error().text, StartsWith("Remote base64 failed: "));
  EXPECT_FALSE(fs::exists(home.path() / "x"));
}

TEST_F(RemoteOps, FindPipelineDir) {
  settings.repo_path = dir + "/";
  ASSERT_TRUE(settings.save().has_value());
  // Lays out both places that are searched: pipelines/foo directly under its base, and the output
  // base, where the name is repeated as bar/bar.
  host->run_as_user("mkdir -p " + quote_word(dir + "/pipelines/foo") + " " + quote_word(dir + "/pipelines_output/bar/bar"));
  EXPECT_EQ(run(find_pipeline_dir(server->config(), "brindlex-foo:latest")), dir + "/pipelines/foo");
  EXPECT_EQ(run(find_pipeline_dir(server->config(), "foo")), dir + "/pipelines/foo");
  EXPECT_EQ(run(find_pipeline_dir(server->config(), "brindlex-bar")), dir + "/pipelines_output/bar/bar");
  // Not finding a folder is a success holding an empty optional, distinct from the error an
  // unreachable host gives.
  EXPECT_EQ(run(find_pipeline_dir(server->config(), "Brindlex-foo")), std::nullopt);
  EXPECT_EQ(run(find_pipeline_dir(server->config(), "brindlex-none")), std::nullopt);
}

TEST_F(RemoteOps, SymlinkTargets) {
  const std::string in = dir + "/in";
  // The links lie at depths 1 to 4 below `in`. l1 and l2 share data/x, which must be listed once;
  // l3 at depth 3 is the last one reached, so data/z behind the fourth must not appear.
  host->run_as_user("cd " + quote_word(dir) + " && mkdir -p in/a/b/c data && touch data/x data/y data/z && "
                    "ln -s ../data/x in/l1 && ln -s ../../data/x in/a/l2 && ln -s \"$PWD/data/y\" in/a/b/l3 && "
                    "ln -s \"$PWD/data/z\" in/a/b/c/too-deep");
  EXPECT_EQ(run(resolve_symlink_targets(server->config(), in)), (std::vector<std::string>{dir + "/data/x", dir + "/data/y"}));
  EXPECT_TRUE(run(resolve_symlink_targets(server->config(), dir + "/data")).value().empty());
  EXPECT_TRUE(run(resolve_symlink_targets(server->config(), dir + "/missing")).value().empty());
}

// With no rootless socket on the host, the answer falls back to the system socket. It begins with
// a space, as part of the expected text.
TEST_F(RemoteOps, DockerSocketMountWithoutRootlessSocket) {
  EXPECT_EQ(run(resolve_docker_socket_mount(server->config())),
            " -v '/var/run/docker.sock:/var/run/docker.sock' -v /usr/bin/docker:/usr/bin/docker");
}

}  // namespace
}  // namespace brindlex
