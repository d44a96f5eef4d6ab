// The viewer server against the real SSH test host: access check, file list, file streaming
// with ranges, plugin files, and the server's life beyond the runtime that started it.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/shell_escape.hpp"
#include "core/config.hpp"
#include "ssh/pool.hpp"
#include "support/latency_relay.hpp"
#include "viewer/routes.hpp"
#include "viewer_support.hpp"

namespace brindlex::test {
namespace {

using nlohmann::json;

class ViewerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &TestHost::get();
    dir = host->make_remote_dir("viewer");
    config = host->config(AuthKind::Key);
  }
  void sh(const std::string& command) {
    auto r = host->run_as_user("cd " + quote_word(dir) + " && " + command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }
  viewer::RemoteFileEntry remote(std::string name, std::string path, std::uint64_t size, bool listed = true) {
    return {std::move(name), dir + "/" + path, size, "text/plain", listed};
  }

  TempHome home;
  TestHost* host = nullptr;
  std::string dir;
  AppConfig config;
  ViewerClient http;
};

// What the browser was last asked to open.
std::string last_opened() {
  std::lock_guard lock(opened().mutex);
  return opened().targets.empty() ? std::string() : opened().targets.back();
}

std::string code_of(const std::string& target) {
  auto at = target.find("code=");
  return at == std::string::npos ? std::string() : target.substr(at + 5);
}

TEST_F(ViewerServer, AccessNeedsTheCookieThatAOneTimeCodeBuysAndTheViewersOwnHost) {
  const std::string url = show({.config = config});
  const std::uint16_t port = viewer_port();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));

  // The browser was asked to open an owner-only hand-off file, not the address with the code.
  const std::string handoff = last_opened();
  ASSERT_FALSE(handoff.empty());
  auto target = viewer::read_handoff_target(handoff);
  ASSERT_TRUE(target) << target.error();
  ASSERT_TRUE(target->starts_with(url + "/?code=")) << *target;
  const std::string code = code_of(*target);
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(handoff.find(code), std::string::npos);
  EXPECT_EQ(std::filesystem::status(handoff).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The page carries the code, never the process's token.
  EXPECT_EQ(read_file(handoff).find(viewer::access_token()), std::string::npos);

  // No cookie, a wrong cookie, the token in the address, a wrong code: refused on every route.
  for (const std::string& path : {"/", "/api/files", "/file/x", "/logo.png", "/nowhere"}) {
    EXPECT_EQ(http.send("GET", path, {}, false).status, 403) << path;
    EXPECT_EQ(http.send("GET", path, {{"Cookie", "brindlex_viewer_" + std::to_string(port) + "=nope"}}, false).status, 403);
  }
  EXPECT_EQ(http.send("GET", "/?token=" + viewer::access_token(), {}, false).status, 403);
  EXPECT_EQ(http.send("GET", "/?code=wrong", {}, false).status, 403);
  // Nor does a code buy anything but through a GET: a POST or HEAD with it leaves it unspent.
  EXPECT_EQ(http.send("POST", "/api/files?code=" + code, {}, false).status, 403);
  EXPECT_EQ(http.send("HEAD", "/?code=" + code, {}, false).status, 403);

  // The code buys the cookie once and leads on to the same address without it.
  auto traded = http.send("GET", target->substr(url.size()) + "&x=1", {}, false);
  EXPECT_EQ(traded.status, 200);
  EXPECT_EQ(traded.header("Set-Cookie").value_or(""),
            "brindlex_viewer_" + std::to_string(port) + "=" + viewer::access_token() + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_THAT(traded.body, ::testing::HasSubstr("url=/?x=1\""));
  EXPECT_EQ(traded.body.find(viewer::access_token()), std::string::npos);
  auto page = http.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_FALSE(page.header("Access-Control-Allow-Origin").has_value());

  // Another Host (DNS rebinding) is refused even with the cookie; localhost:{port} is the viewer.
  EXPECT_EQ(http.get("/api/files", {{"Host", "evil.example:" + std::to_string(port)}}).status, 403);
  EXPECT_EQ(http.get("/api/files", {{"Host", "127.0.0.1"}}).status, 403);
  EXPECT_EQ(http.get("/api/files", {{"Host", "localhost:" + std::to_string(port)}}).status, 200);

  // A POST from a foreign origin is refused before routing; from the viewer's own it is routed.
  EXPECT_EQ(http.send("POST", "/api/files", {{"Origin", "http://evil.example"}}).status, 403);
  // What a sandboxed document sends: the opaque origin.
  EXPECT_EQ(http.send("POST", "/api/input/save", {{"Origin", "null"}, {"Content-Type", "text/plain"}}).status, 403);
  EXPECT_EQ(http.send("POST", "/api/files", {{"Origin", url}}).status, 405);
  EXPECT_EQ(http.send("POST", "/api/files").status, 405);
}

TEST_F(ViewerServer, AHandOffCodeIsGoodOnceAndItsPageGoesWhenRedeemed) {
  const std::filesystem::path downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  show({.config = config});
  const std::string first = last_opened();
  // Where snap and Flatpak browsers can read it, named for what it is.
  EXPECT_EQ(std::filesystem::path(first).parent_path(), downloads);
  EXPECT_THAT(std::filesystem::path(first).filename().string(),
              ::testing::MatchesRegex("brindlex-open-viewer-[A-Za-z0-9_-]+\\.html"));
  const std::string code = code_of(viewer::read_handoff_target(first).value_or(""));
  ASSERT_FALSE(code.empty());

  // A second opening writes a fresh page with a fresh code; the first still works.
  show({.config = config});
  const std::string second = last_opened();
  const std::string code2 = code_of(viewer::read_handoff_target(second).value_or(""));
  EXPECT_NE(second, first);
  EXPECT_NE(code2, code);

  auto redeem = [&](const std::string& c, bool with_cookie) { return http.send("GET", "/?code=" + c, {}, with_cookie); };
  auto traded = redeem(code, false);
  EXPECT_EQ(traded.status, 200);
  EXPECT_TRUE(traded.header("Set-Cookie").has_value());
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));

  // Used twice: refused, with no cookie, saying what to do.
  auto again = redeem(code, false);
  EXPECT_EQ(again.status, 403);
  EXPECT_FALSE(again.header("Set-Cookie").has_value());
  EXPECT_EQ(again.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_THAT(again.body, ::testing::HasSubstr(
                              "This link has already been used or has expired. Run the tool again to open the viewer."));
  // A browser that holds the cookie (back to the spent address) is led on, and gets no new one.
  auto back = redeem(code, true);
  EXPECT_EQ(back.status, 200);
  EXPECT_FALSE(back.header("Set-Cookie").has_value());
  EXPECT_THAT(back.body, ::testing::HasSubstr("url=/\""));

  EXPECT_EQ(redeem(code2, false).status, 200);
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

TEST_F(ViewerServer, AHandOffCodeExpiresAndItsPageGoesAtTheDeadline) {
  const std::filesystem::path downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  viewer::set_handoff_lifetime(std::chrono::milliseconds(200));
  show({.config = config});
  viewer::set_handoff_lifetime(std::chrono::minutes(2));
  const std::string page = last_opened();
  const std::string code = code_of(viewer::read_handoff_target(page).value_or(""));
  ASSERT_FALSE(code.empty());
  // The deadline's timer removes the page; the code is then refused.
  for (int i = 0; i < 600 && std::filesystem::exists(page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(page));
  auto late = http.send("GET", "/?code=" + code, {}, false);
  EXPECT_EQ(late.status, 403);
  EXPECT_FALSE(late.header("Set-Cookie").has_value());
}

TEST_F(ViewerServer, RouteRulesForUnknownPathsMethodsHeadAndCaptures) {
  show({.files = {{"a b.txt", "spaced", "text/plain"}, {"d/e.txt", "nested", "text/plain"}}, .config = config});
  EXPECT_EQ(http.get("/nowhere").status, 404);
  EXPECT_EQ(http.get("/nowhere").body, "");
  auto post = http.send("POST", "/api/files");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(http.send("DELETE", "/file/a%20b.txt").status, 405);
  EXPECT_EQ(http.get("/file/a%20b.txt").body, "spaced");
  EXPECT_EQ(http.get("/file/d%2Fe.txt").body, "nested");
  EXPECT_EQ(http.get("/file/d/e.txt").body, "nested");
  // A capture that does not decode into UTF-8 is refused before the handler runs.
  EXPECT_EQ(http.get("/file/%FF%FE").status, 400);
  auto head = http.send("HEAD", "/file/a%20b.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length").value_or(""), "6");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http.send("HEAD", "/api/files").status, 200);
}

TEST_F(ViewerServer, FileListIsSortedByBytesAndLeavesOutUnlistedEntries) {
  sh("printf 0123456789 > ten.txt");
  show({.files = {{"b.txt", "bb", "text/plain"}, {"Z.txt", "z", "text/plain"}, {"same", "1234", "text/csv"},
                  {"b.txt", "later wins", "text/plain"}},
        .remote = {remote("same", "ten.txt", 10), remote("a.txt", "ten.txt", 10), remote("a.txt.bai", "ten.txt", 10, false)},
        .config = config});
  auto answer = http.get("/api/files");
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(answer.body,
            R"([{"name":"Z.txt","mime":"text/plain","size":1,"remote":false},)"
            R"({"name":"a.txt","mime":"text/plain","size":10,"remote":true},)"
            R"({"name":"b.txt","mime":"text/plain","size":10,"remote":false},)"
            R"({"name":"same","mime":"text/csv","size":4,"remote":false},)"
            R"({"name":"same","mime":"text/plain","size":10,"remote":true}])");
  // The unlisted index file is still served; the name in both maps comes from memory.
  EXPECT_EQ(http.get("/file/a.txt.bai").body, "0123456789");
  EXPECT_EQ(http.get("/file/same").body, "1234");
  // A later view replaces every file of the earlier one.
  show({.config = config, .reference = "/ref/hg38.fa"});
  EXPECT_EQ(http.get("/api/files").body, "[]");
  EXPECT_EQ(http.get("/file/a.txt").status, 404);
  EXPECT_EQ(http.get("/file/a.txt").body, "File not found");
  EXPECT_EQ(http.get("/api/reference").body, R"({"reference":"/ref/hg38.fa"})");
  show({.config = config});
  EXPECT_EQ(http.get("/api/reference").body, R"({"reference":null})");
}

TEST_F(ViewerServer, RangesOfFilesInMemoryAndOnTheHost) {
  sh("printf 0123456789 > ten.txt && printf 0123456789 > \"o'brien.txt\"");
  show({.files = {{"mem.txt", "0123456789", "text/plain"}, {"empty", "", "text/plain"}},
        .remote = {remote("ten.txt", "ten.txt", 10), remote("quote.txt", "o'brien.txt", 10),
                   remote("shrunk.txt", "ten.txt", 40)},
        .config = config});
  struct Case {
    std::string range;
    unsigned status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},   {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"}, {"bytes=+2-+3", 206, "23", "bytes 2-3/10"},
      {"bytes=10-", 200, "0123456789", ""},          {"bytes=10-20", 200, "0123456789", ""},
      {"bytes=7-3", 200, "0123456789", ""},          {"bytes=-5", 200, "0123456789", ""},
      {"bytes=0-1,4-5", 200, "0123456789", ""},      {"Bytes=0-1", 200, "0123456789", ""},
      {"bytes= 0-1", 200, "0123456789", ""},         {"bytes=1-2-3", 200, "0123456789", ""},
  };
  for (const std::string name : {"mem.txt", "ten.txt", "quote.txt"}) {
    for (const auto& c : cases) {
      auto r = http.get("/file/" + name, {{"Range", c.range}});
      EXPECT_EQ(r.status, c.status) << name << " " << c.range;
      EXPECT_EQ(r.body, c.body) << name << " " << c.range;
      EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << name << " " << c.range;
      EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.body.size()));
      EXPECT_EQ(r.header("Accept-Ranges").value_or(""), "bytes");
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain");
    }
  }
  auto empty = http.get("/file/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length").value_or(""), "0");
  // Registered larger than the file now is: fewer bytes than asked, the registered total.
  auto shrunk = http.get("/file/shrunk.txt", {{"Range", "bytes=8-20"}});
  EXPECT_EQ(shrunk.status, 206);
  EXPECT_EQ(shrunk.body, "89");
  EXPECT_EQ(shrunk.header("Content-Range").value_or(""), "bytes 8-20/40");
  // Past the real end nothing is read: not a 206 without bytes.
  auto past = http.get("/file/shrunk.txt", {{"Range", "bytes=30-"}});
  EXPECT_EQ(past.status, 500);
}

TEST_F(ViewerServer, WholeReadLimitStreamingAndBoundedRangePieces) {
  sh("truncate -s 9999999 under.bin && truncate -s 10000000 at.bin && truncate -s 10000000 reads.bam.bai && "
     "truncate -s 20000000 big.bin && printf x >> under.bin");  // under.bin: 10,000,000 bytes on disk
  show({.remote = {remote("under.bin", "under.bin", 9'999'999), remote("at.bin", "at.bin", 10'000'000),
                   remote("reads.bam.bai", "reads.bam.bai", 10'000'000), remote("big.bin", "big.bin", 20'000'000),
                   remote("shrunk.bin", "at.bin", 20'000'000)},
        .config = config});
  // Below the limit: read whole (the registered size does not bound a whole read).
  auto under = http.get("/file/under.bin");
  EXPECT_EQ(under.status, 200);
  EXPECT_EQ(under.body.size(), 10'000'000u);
  EXPECT_EQ(under.body.back(), 'x');
  // At the limit and above, index files or not: the whole file, streamed under its real length.
  for (const auto& [name, size] : {std::pair{"at.bin", 10'000'000u}, {"reads.bam.bai", 10'000'000u}, {"big.bin", 20'000'000u}}) {
    auto whole = http.get(std::string("/file/") + name);
    EXPECT_EQ(whole.status, 200) << name;
    EXPECT_EQ(whole.header("Content-Length").value_or(""), std::to_string(size)) << name;
    EXPECT_FALSE(whole.header("Transfer-Encoding").has_value()) << name;
    EXPECT_EQ(whole.body.size(), size) << name;
    EXPECT_EQ(whole.body.find_first_not_of('\0'), std::string::npos) << name;
  }
  // HEAD tells the size and reads nothing.
  auto head = http.send("HEAD", "/file/big.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length").value_or(""), "20000000");
  EXPECT_EQ(head.header("Accept-Ranges").value_or(""), "bytes");
  EXPECT_EQ(head.body, "");
  // Registered larger than the file now is: the body is cut, never passed off as whole.
  auto cut = http.get("/file/shrunk.bin");
  EXPECT_EQ(cut.header("Content-Length").value_or(""), "20000000");
  EXPECT_TRUE(cut.body_error.has_value());
  EXPECT_EQ(cut.body.size(), 10'000'000u);
  // An open range is answered with one bounded piece and its true Content-Range.
  auto piece = http.get("/file/big.bin", {{"Range", "bytes=0-"}});
  EXPECT_EQ(piece.status, 206);
  EXPECT_EQ(piece.body.size(), 8u * 1024 * 1024);
  EXPECT_EQ(piece.header("Content-Range").value_or(""), "bytes 0-8388607/20000000");
  auto tail = http.get("/file/big.bin", {{"Range", "bytes=19999990-"}});
  EXPECT_EQ(tail.header("Content-Range").value_or(""), "bytes 19999990-19999999/20000000");
  EXPECT_EQ(tail.body, std::string(10, '\0'));
}

// Waits for `done`, checking often, for at most a minute (a loaded machine is slow, not stuck).
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Ranges that follow one another come from a read that goes on ahead, at a network's distance:
// every byte exact, a jump elsewhere exact too, a read ahead that failed is not the answer, and
// one no range takes ends on the host.
TEST_F(ViewerServer, RangesThatFollowOneAnotherAreReadAheadExactly) {
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::uint64_t size = 30 * kMiB + 12345;
  sh(fmt::format("head -c {} /dev/urandom > ahead.bin", size));
  std::ifstream in(dir + "/ahead.bin", std::ios::binary);  // the host is this machine
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), size);
  LatencyRelay relay;
  relay.start(host->port(), std::chrono::milliseconds(10));
  show({.remote = {remote("ahead.bin", "ahead.bin", size)}, .config = host->config(AuthKind::Key, relay.port())});
  auto range = [&](std::uint64_t start, std::uint64_t count, const std::string& label) {
    auto r = http.get("/file/ahead.bin", {{"Range", fmt::format("bytes={}-{}", start, start + count - 1)}});
    EXPECT_EQ(r.status, 206) << label;
    EXPECT_EQ(r.header("Content-Range").value_or(""), fmt::format("bytes {}-{}/{}", start, start + count - 1, size));
    EXPECT_EQ(r.body.size(), count) << label;
    EXPECT_TRUE(r.body == bytes.substr(start, count)) << label;
  };
  // In order to the end, in pieces whose borders are not the reads' (the last one short).
  const std::uint64_t piece = 8 * kMiB - 3;
  for (std::uint64_t at = 0; at < size; at += piece) range(at, std::min(piece, size - at), fmt::format("at {}", at));
  // Back to the start and on, then elsewhere while a read ahead waits, then on from there.
  range(0, 2 * kMiB, "again");
  range(2 * kMiB, 2 * kMiB, "on");
  range(20 * kMiB + 1, 3 * kMiB, "elsewhere");
  range(4 * kMiB, 2 * kMiB, "on again");
  // A read ahead that failed while it waited (every command cancelled) gives way to a new read.
  ASSERT_TRUE(ssh::cancel_running_commands(std::chrono::seconds(30)));
  range(6 * kMiB, 8 * kMiB, "after a cancel");
  range(14 * kMiB, 8 * kMiB, "on after a cancel");
  // Nothing takes what was read ahead: its reads end on the host.
  auto readers = [&] {
    return std::stoi(host->run_as_root("pgrep -c -f '[a]head.bin' || true").output);
  };
  EXPECT_TRUE(eventually([&] { return readers() == 0; }));
}

// Where every channel is held by reads ahead (one channel per connection), a command that needs
// one ends them rather than wait for them to give up.
TEST_F(ViewerServer, AReadAheadGivesItsChannelsToACommandThatNeedsOne) {
  constexpr std::uint64_t kMiB = 1u << 20;
  auto sshd = host->start_private_sshd("MaxSessions 1");
  const AppConfig one = host->config(AuthKind::Key, sshd->port());
  sh("truncate -s 200M held.bin");
  // Long enough that only the command can end the reads; put back however the test ends.
  viewer::set_read_ahead_wait(std::chrono::hours(1));
  struct Back {
    ~Back() {
      viewer::set_read_ahead_wait(std::chrono::seconds(2));
      viewer::forget_reads_ahead();
    }
  } back;
  show({.remote = {remote("held.bin", "held.bin", 200 * kMiB)}, .config = one});
  for (std::uint64_t at : {std::uint64_t{0}, 8 * kMiB}) {
    auto r = http.get("/file/held.bin", {{"Range", fmt::format("bytes={}-{}", at, at + 8 * kMiB - 1)}});
    EXPECT_EQ(r.body.size(), 8 * kMiB);
  }
  auto readers = [&] { return std::stoi(host->run_as_root("pgrep -c -f '[h]eld.bin' || true").output); };
  ASSERT_GE(readers(), 1);
  auto running = std::async(std::launch::async, [&] { return ssh::exec(one, "echo ran"); });
  const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) viewer::forget_reads_ahead();
  ASSERT_TRUE(ended) << "the command waited for the reads ahead to give up";
  auto ran = running.get();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(ran->output, "ran\n");
  EXPECT_TRUE(eventually([&] { return readers() == 0; }));
}

// Every byte value, across the pieces a large range is read in side by side.
TEST_F(ViewerServer, LargeRangesComeBackByteForByte) {
  sh("i=0; while [ $i -lt 256 ]; do printf \"\\\\$(printf %o $i)\"; i=$((i+1)); done > b && "
     "for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; do cat b b > c && mv c b; done");  // 4 MiB of 0..255
  show({.remote = {remote("b.bin", "b", 4u << 20)}, .config = config});
  for (std::uint64_t start : {0ull, 1ull, 1048575ull}) {
    const std::uint64_t count = 3'145'729;
    auto r = http.get("/file/b.bin", {{"Range", fmt::format("bytes={}-{}", start, start + count - 1)}});
    EXPECT_EQ(r.status, 206);
    ASSERT_EQ(r.body.size(), count) << start;
    std::size_t wrong = 0;
    for (std::uint64_t k = 0; k < count; ++k)
      wrong += static_cast<unsigned char>(r.body[k]) != (start + k) % 256;
    EXPECT_EQ(wrong, 0u) << start;
  }
  // The end of the file inside the last piece.
  auto tail = http.get("/file/b.bin", {{"Range", "bytes=2097152-"}});
  EXPECT_EQ(tail.header("Content-Range").value_or(""), "bytes 2097152-4194303/4194304");
  EXPECT_EQ(tail.body.size(), 2097152u);
  // A whole large file, streamed across many pieces, its last one short.
  sh("cat b b b b b b b > c && head -c 1000 b >> c");
  const std::uint64_t size = (28u << 20) + 1000;
  show({.remote = {remote("c.bin", "c", size)}, .config = config});
  auto whole = http.get("/file/c.bin");
  EXPECT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), size);
  std::size_t wrong = 0;
  for (std::uint64_t k = 0; k < size; ++k) wrong += static_cast<unsigned char>(whole.body[k]) != k % 256;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(ViewerServer, FailedRemoteReadsAreErrors) {
  sh("printf secret > locked.txt && chmod 000 locked.txt");
  show({.remote = {remote("gone.txt", "gone.txt", 10), remote("locked.txt", "locked.txt", 6)}, .config = config});
  for (const std::string name : {"gone.txt", "locked.txt"}) {
    auto whole = http.get("/file/" + name);
    EXPECT_EQ(whole.status, 500) << name;
    EXPECT_THAT(whole.body, ::testing::StartsWith("SSH error: ")) << name;
    auto range = http.get("/file/" + name, {{"Range", "bytes=0-3"}});
    EXPECT_EQ(range.status, 500) << name;
    EXPECT_THAT(range.body, ::testing::StartsWith("SSH error: ")) << name;
  }
  // A large file that cannot be read: the error before any byte, not an empty whole file.
  show({.remote = {remote("gone.bin", "gone.bin", 20'000'000)}, .config = config});
  auto gone = http.get("/file/gone.bin");
  EXPECT_EQ(gone.status, 500);
  EXPECT_THAT(gone.body, ::testing::StartsWith("SSH error: "));
  // A host that cannot be reached: the SSH error text.
  AppConfig unreachable = config;
  unreachable.ssh_port = 1;
  show({.remote = {remote("x.txt", "x.txt", 1)}, .config = unreachable});
  auto r = http.get("/file/x.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, ::testing::StartsWith("SSH error: "));
}

// A result file opened on its own (an HTML report) must not run in the viewer's origin.
TEST_F(ViewerServer, FileAnswersAreSandboxedAndNotSniffed) {
  sh("printf '<script>1</script>' > r.html");
  show({.files = {{"mem.html", "<script>1</script>", "text/html"}},
        .remote = {remote("r.html", "r.html", 18), remote("gone.html", "gone.html", 5)},
        .config = config});
  struct Case {
    std::string path, range;
    unsigned status;
  };
  const Case cases[] = {
      {"/file/mem.html", "", 200}, {"/file/mem.html", "bytes=0-3", 206}, {"/file/r.html", "", 200},
      {"/file/r.html", "bytes=0-3", 206}, {"/file/gone.html", "", 500}, {"/file/none.html", "", 404},
  };
  for (const auto& c : cases) {
    auto r = c.range.empty() ? http.get(c.path) : http.get(c.path, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.range;
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), "sandbox allow-scripts") << c.path << " " << c.range;
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff") << c.path << " " << c.range;
  }
  EXPECT_EQ(http.send("HEAD", "/file/r.html").header("Content-Security-Policy").value_or(""), "sandbox allow-scripts");
}

TEST_F(ViewerServer, OutlivesTheRuntimeThatStartedItAndStartsOnce) {
  // Concurrent first calls, each on an io_context that is gone once it returns, bind once.
  std::vector<std::uint16_t> ports(4);
  std::vector<std::thread> threads;
  for (auto& p : ports)
    threads.emplace_back([&p] { p = run_to_end(viewer::ensure_server(plugins_dir().string())).value_or(0); });
  for (auto& t : threads) t.join();
  for (auto p : ports) EXPECT_EQ(p, ports[0]);
  EXPECT_NE(ports[0], 0);
  // A later call changes nothing, whatever folder it names.
  EXPECT_EQ(run_to_end(viewer::ensure_server("/elsewhere")).value_or(0), ports[0]);
  EXPECT_EQ(viewer::plugins_dir_cell().get(), plugins_dir().string());
  EXPECT_EQ(http.get("/api/reference").status, 200);
}

TEST_F(ViewerServer, ABrowserThatCannotOpenIsAnError) {
  const std::filesystem::path downloads = home.path() / "Downloads";
  std::filesystem::create_directories(downloads);
  {
    std::lock_guard lock(opened().mutex);
    opened().fail = true;
  }
  record_browser();
  auto url = run_to_end(viewer::show_files({.config = config, .plugins_dir = plugins_dir().string()}));
  {
    std::lock_guard lock(opened().mutex);
    opened().fail = false;
  }
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), "Failed to open browser: no browser here");
  // Nor is a page left for a browser that never comes.
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
}

// The system's opener is reaped in the background: one that waits on the browser it started
// (here: until told to end) holds no answer once the browser has come for the hand-off; one that
// fails first is still the answer's error.
TEST_F(ViewerServer, TheAnswerComesWithTheBrowserWhileTheOpenerRunsOn) {
  namespace fs = std::filesystem;
  const fs::path bin = home.path() / "opener-bin";
  fs::create_directories(bin);
  const fs::path seen = home.path() / "seen", hold = home.path() / "hold", failing = home.path() / "failing";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  write_file(bin / "xdg-open", "#!/bin/sh\n[ -e " + quote_word(failing.string()) + " ] && exit 3\ncp -- \"$1\" " +
                                   quote_word(seen.string() + ".part") + " && mv " + quote_word(seen.string() + ".part") +
                                   " " + quote_word(seen.string()) + "\nread x < " + quote_word(hold.string()) + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  viewer::set_browser_opener(nullptr);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  auto answer = std::async(std::launch::async, [&] {
    return run_to_end(viewer::show_files({.config = config, .plugins_dir = plugins_dir().string()}));
  });
  for (int i = 0; i < 3000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(seen)) << "the opener was not started";
  auto target = viewer::read_handoff_target(seen.string());
  ASSERT_TRUE(target) << target.error();
  const std::string origin = "http://127.0.0.1:" + std::to_string(viewer_port());
  ASSERT_TRUE(target->starts_with(origin)) << *target;
  // The browser comes: the answer follows while the opener still waits.
  EXPECT_LT(http.send("GET", target->substr(origin.size()), {}, false).status, 400u);
  auto url = answer.get();
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(*url, origin);
  std::ofstream(hold) << "end\n";

  write_file(failing, "");
  auto failed = run_to_end(viewer::show_files({.config = config, .plugins_dir = plugins_dir().string()}));
  ::setenv("PATH", path.c_str(), 1);
  record_browser();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to open browser: xdg-open exited with status 3");
}

TEST_F(ViewerServer, PluginFilesStayInsideThePluginsFolder) {
  namespace fs = std::filesystem;
  const fs::path p = plugins_dir() / "p";
  fs::create_directories(p / "lib");
  write_file(p / "index.js", "window.BrindlexPlugin = {};");
  write_file(p / "lib" / "x.CSS", "a{}");
  write_file(p / "noext", "n");
  write_file(p / "notes.txt", "t");
  fs::create_directories(plugins_dir() / "q");
  write_file(plugins_dir() / "q" / "style.css", "b{}");
  const fs::path outside = fs::temp_directory_path() / ("brindlex-outside-" + std::to_string(::getpid()));
  write_file(outside, "outside");
  fs::remove(p / "leak.js");
  fs::create_symlink(outside, p / "leak.js");
  fs::remove(p / "alias.js");
  fs::create_symlink(p / "notes.txt", p / "alias.js");
  show({.config = config});
  struct Case {
    std::string path;
    unsigned status;
    std::string type, body;
  };
  const Case cases[] = {
      {"/plugin/p/index.js", 200, "application/javascript", "window.BrindlexPlugin = {};"},
      {"/plugin/p/lib/x.CSS", 200, "application/octet-stream", "a{}"},
      {"/plugin/p/noext", 200, "application/octet-stream", "n"},
      {"/plugin/p/alias.js", 200, "application/octet-stream", "t"},
      {"/plugin/p/..%2Fq%2Fstyle.css", 200, "text/css", "b{}"},
      {"/plugin/p/missing.js", 404, "text/plain", "Not found"},
      {"/plugin/p/lib", 404, "text/plain", "Not found"},
      {"/plugin/p/..%2F..%2Fetc%2Fpasswd", 403, "text/plain", "Forbidden"},
      {"/plugin/p/..%2F..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd", 403, "text/plain", "Forbidden"},
      {"/plugin/p/..%2F..%2Fetc%2Fmissing", 404, "text/plain", "Not found"},
      {"/plugin/%2Fetc/passwd", 403, "text/plain", "Forbidden"},
      {"/plugin/p/leak.js", 403, "text/plain", "Forbidden"},
  };
  for (const auto& c : cases) {
    auto r = http.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), "sandbox allow-scripts") << c.path;
  }
  // A name cut at an encoded NUL would be another file: refused before the handler runs.
  for (const std::string path : {"/plugin/p/index.js%00", "/plugin/p/index.js%00.png", "/file/x%00"}) {
    auto r = http.get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "Invalid URL: the path holds a NUL byte") << path;
  }
  fs::remove(outside);
}

TEST(RangeHeader, ParsesOneRangeClampedToTheFile) {
  using viewer::parse_range_header;
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(parse_range_header("bytes=0-", 0), R{});
  EXPECT_EQ(parse_range_header("bytes=0-18446744073709551615", 5), (R{{0, 4}}));
  EXPECT_EQ(parse_range_header("bytes=0-18446744073709551616", 5), R{});
  EXPECT_EQ(parse_range_header("bytes=+-1", 5), R{});
  EXPECT_EQ(parse_range_header("bytes=-", 5), R{});
  EXPECT_EQ(parse_range_header("bytes=3-3", 5), (R{{3, 3}}));
}

}  // namespace
}  // namespace brindlex::test
