// download_results called directly on a ToolSet against the SSH test host: copies land in
// a temporary local folder (or the Downloads directory) and are compared with the remote files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/platform.hpp"
#include "tools/download_tools.hpp"
#include "tools/tool_fixture.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::call;
using test::q;

std::string sha256_local(const fs::path& file) {
  auto r = test::run_local("sha256sum < " + q(file.string()));
  return r.output.substr(0, 64);
}

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".brindlex-part-") != std::string::npos) names.push_back(e.path().filename());
  return names;
}

class DownloadResults : public test::RemoteToolTest {
 protected:
  DownloadResults() : RemoteToolTest("download", /*dir_is_workspace=*/false) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RemoteToolTest::SetUp());
    local = home.path() / "out";
  }
  // Some fixtures take away permissions; the big ones should not stay on the host either.
  void TearDown() override { host->run_as_user("chmod -R u+rwX " + q(remote) + " && rm -rf " + q(remote)); }
  std::string sha256_remote(const std::string& path) {
    return host->run_as_user("sha256sum < " + q(path)).output.substr(0, 64);
  }
  // The names the tool will see, in find's order.
  std::vector<std::string> listing(const std::string& path) {
    auto r = host->run_as_user("find " + q(path) + " -maxdepth 1 -type f -printf '%f\\n'");
    std::vector<std::string> names;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  mcp::ToolResult download(const std::string& path, std::optional<std::string> local_dir) {
    return call(download_results(*server, DownloadResultsParams{path, std::move(local_dir)}));
  }
  // Asks again, as the answer says, while a copy that outlasted its answer goes on (a loaded machine).
  mcp::ToolResult download_to_end(const std::string& path, const std::string& local_dir) {
    auto r = download(path, local_dir);
    while (r.text.starts_with("Download goes on in the background") || r.text.starts_with("Download still in progress")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      r = download(path, local_dir);
    }
    return r;
  }

  // The remote directory the copies come from.
  const std::string& remote = dir;
  fs::path local;
};

// Sizes around the transfer's piece boundary (2 MiB), an empty file, odd names, and one file larger
// than 64 MiB, during whose transfer the process's peak memory must stay far below its size.
TEST_F(DownloadResults, DirectoryOfBinaryFilesArrivesIdenticalWithBoundedMemorySlow) {
  // Large enough that a copy held whole stands far above what streaming keeps in flight (pieces in
  // transit plus the pool threads' allocator caches, measured at 27-53 MiB on a loaded machine).
  constexpr long kBig = 160L * 1024 * 1024 + 5;
  const std::map<std::string, long> sizes = {
      {"big.bin", kBig}, {"small.bin", 1000},         {"empty.dat", 0},
      {"exact.bin", 2L * 1024 * 1024},    {"over.bin", 2L * 1024 * 1024 + 1}, {"it's a file.bin", 4097},
  };
  for (const auto& [name, size] : sizes) sh("head -c " + std::to_string(size) + " /dev/urandom > " + q(name));
  sh("mkdir sub && echo nested > sub/inner.txt && ln -s small.bin link.bin");
  platform::limit_allocator_caches();  // as the program does at start

  // A first small download starts the blocking pool's threads (and their malloc arenas), which
  // belong to the process, not to the transfer. Then the peak resident memory is reset to the
  // current size, so the high-water mark afterwards is what the download needed.
  ASSERT_FALSE(download(remote + "/small.bin", (home.path() / "warm-up").string()).is_error);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kib("VmHWM");
  auto r = download_to_end(remote, local.string() + "/");
  const long peak_growth = status_kib("VmHWM") - before;
  const long rss_after = status_kib("VmRSS");

  ASSERT_FALSE(r.is_error) << r.text;
  std::string saved;
  for (const auto& name : listing(remote)) saved += "\n  " + name + " (" + std::to_string(sizes.at(name)) + " bytes)";
  EXPECT_EQ(r.text, "Downloaded to: " + local.string() + "/\n\n✓ 6 file(s) saved:" + saved + "\n");
  for (const auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(local / name));
    EXPECT_EQ(fs::file_size(local / name), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(sha256_local(local / name), sha256_remote(remote + "/" + name));
  }
  EXPECT_FALSE(fs::exists(local / "sub"));
  EXPECT_FALSE(fs::exists(local / "inner.txt"));
  EXPECT_FALSE(fs::exists(local / "link.bin"));
  EXPECT_THAT(leftovers(local), ::testing::IsEmpty());
  // The whole file as Base64 text alone would be about 130 MiB; what stays is the pool threads'
  // malloc arenas and one piece in flight.
  EXPECT_LT(peak_growth, kBig / 2 / 1024)
      << "peak memory grew by " << peak_growth << " KiB (from " << before << " KiB; " << rss_after << " KiB after)";
}

TEST_F(DownloadResults, SingleFiles) {
  sh("head -c 3000 /dev/urandom > 'data file.bin' && : > empty.txt && printf new > replaced.txt");
  fs::create_directories(local);
  test::write_file(local / "replaced.txt", "an older and longer local copy");

  // A trailing slash on local_dir gives a single slash before the name.
  auto r = download(remote + "/data file.bin", local.string() + "/");
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Downloaded to: " + (local / "data file.bin").string() + "\n✓ data file.bin (3000 bytes)");
  EXPECT_EQ(sha256_local(local / "data file.bin"), sha256_remote(remote + "/data file.bin"));

  r = download(remote + "/empty.txt", local.string());
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Downloaded to: " + (local / "empty.txt").string() + "\n✓ empty.txt (0 bytes)");
  EXPECT_EQ(fs::file_size(local / "empty.txt"), 0u);

  // A local file of the same name is replaced whole.
  r = download(remote + "/replaced.txt", local.string());
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(test::read_file(local / "replaced.txt"), "new");
  EXPECT_THAT(leftovers(local), ::testing::IsEmpty());
}

TEST_F(DownloadResults, EmptyLocalDirMeansTheDownloadsDirectory) {
  const char* old = std::getenv("XDG_DOWNLOAD_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("XDG_DOWNLOAD_DIR");
  sh("printf hello > result.txt");
  for (std::optional<std::string> local_dir : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto r = download(remote + "/result.txt", local_dir);
    EXPECT_FALSE(r.is_error) << r.text;
    const fs::path expected = home.path() / "Downloads" / "result.txt";
    EXPECT_EQ(r.text, "Downloaded to: " + expected.string() + "\n✓ result.txt (5 bytes)");
    EXPECT_EQ(test::read_file(expected), "hello");
    fs::remove(expected);
  }
  if (saved) ::setenv("XDG_DOWNLOAD_DIR", saved->c_str(), 1);
}

TEST_F(DownloadResults, SingleFileFailures) {
  sh("printf secret > locked.txt && chmod 000 locked.txt");
  struct Case {
    std::string path, answer;
  };
  const Case cases[] = {
      {remote + "/missing.txt", "Download failed for '" + remote + "/missing.txt': Remote base64 failed: base64: " +
                                    remote + "/missing.txt: No such file or directory"},
      {remote + "/locked.txt", "Download failed for '" + remote + "/locked.txt': Remote base64 failed: base64: " +
                                   remote + "/locked.txt: Permission denied"},
      // A Windows path is looked for at its WSL place.
      {"C:\\results\\run1", "Download failed for '/mnt/c/results/run1': Remote base64 failed: base64: "
                            "/mnt/c/results/run1: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = download(c.path, local.string());
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.answer);
  }
  EXPECT_THAT(leftovers(local), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(local / "missing.txt"));
  EXPECT_FALSE(fs::exists(local / "locked.txt"));
}

TEST_F(DownloadResults, DirectoryWithFailures) {
  sh("mkdir mixed && printf ok > mixed/good.txt && printf no > mixed/bad.txt && chmod 000 mixed/bad.txt");
  auto r = download(remote + "/mixed", local.string());
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_EQ(r.text, "Downloaded to: " + local.string() + "\n\n✓ 1 file(s) saved:\n  good.txt (2 bytes)\n\n✗ 1 error(s):\n" +
                        "  bad.txt: Remote base64 failed: base64: " + remote + "/mixed/bad.txt: Permission denied");
  EXPECT_EQ(test::read_file(local / "good.txt"), "ok");

  // Nothing arrived at all: the answer is the same report, flagged as an error.
  sh("mkdir locked && printf a > locked/a.txt && chmod 000 locked/a.txt");
  r = download(remote + "/locked", local.string());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Downloaded to: " + local.string() + "\n\n\n✗ 1 error(s):\n  a.txt: Remote base64 failed: base64: " +
                        remote + "/locked/a.txt: Permission denied");
}

TEST_F(DownloadResults, Refusals) {
  sh("mkdir -p nofiles/sub && printf x > nofiles/sub/deep.txt && mkdir unlistable && chmod 300 unlistable");
  auto r = download(remote + "/nofiles", local.string());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "No files found in '" + remote + "/nofiles'");

  r = download(remote + "/unlistable/", local.string());
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.text, StartsWith("Cannot list directory '" + remote + "/unlistable/': find: "));
  EXPECT_THAT(r.text, HasSubstr("Permission denied"));

  // The local directory cannot be made below a regular file; nothing is asked of the host.
  test::write_file(home.path() / "plain", "x");
  const std::string blocked = (home.path() / "plain" / "out").string();
  r = download(remote + "/nofiles", blocked);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Cannot create local directory '" + blocked + "': Not a directory");
}

}  // namespace
}  // namespace brindlex
