// Remote files read in lanes side by side, through a relay that puts the test host at a real
// network's distance: bytes exact across piece borders, a reader that does not keep up holds the
// host back, one that goes away ends the host's reads, and a server allowing one channel per
// connection still streams.
#include "ssh/remote.hpp"
#include "core/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/shell_escape.hpp"
#include "ssh/pool.hpp"
#include "support/latency_relay.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex::test {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1u << 20;

class RemoteReader : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &TestHost::get();
    dir = host->make_remote_dir("reader");
    relay.start(host->port(), 10ms);
    config = host->config(AuthKind::Key, relay.port());
  }

  // A file of `size` random bytes on the host, and its bytes.
  std::string make_file(const std::string& name, std::uint64_t size) {
    const std::string path = dir + "/" + name;
    const auto made = host->run_as_user(fmt::format("head -c {} /dev/urandom > {}", size, quote_word(path)));
    EXPECT_EQ(made.status, 0) << made.output;
    std::ifstream in(path, std::ios::binary);  // the host is this machine
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Everything the reader passes on.
  static Result<std::string> drain(RemoteFileReader& reader) {
    std::string all;
    for (;;) {
      auto piece = run_to_end(reader.next());
      if (!piece) return fail(piece.error().text);
      if (!*piece) return all;
      all += **piece;
    }
  }

  // Waits for `done`, checking often, for at most a minute (a loaded machine is slow, not stuck).
  template <class F>
  static bool eventually(F done) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Processes on the host whose command line names `name` (its first letter in brackets, so
  // that the shell asking is not one of them).
  int readers_on_host(const std::string& name) {
    const std::string pattern = "[" + name.substr(0, 1) + "]" + name.substr(1);
    return std::stoi(host->run_as_root("pgrep -c -f " + quote_word(pattern) + " || true").output);
  }

  TempHome home;
  TestHost* host = nullptr;
  std::string dir;
  LatencyRelay relay;
  AppConfig config;
};

TEST_F(RemoteReader, EveryStretchComesByteForByteAcrossPieceBorders) {
  // Five long pieces: the first lane reads two.
  const std::uint64_t size = 4 * RemoteFileReader::kLongPiece + 3 * kMiB + 12345;
  const std::string bytes = make_file("data o'file.bin", size);
  ASSERT_EQ(bytes.size(), size);
  struct Case {
    std::uint64_t start, count;
  };
  // Whole (long pieces, a lane reading several); short stretches split in one piece per lane;
  // borders just off a piece's; past the end; nothing.
  const Case cases[] = {{0, size},
                        {2 * kMiB - 7, 8 * kMiB + 14},
                        {kMiB - 1, 3 * kMiB + 2},
                        {1, 64 * 1024},
                        {size - 10, 100},
                        {size, 5},
                        {17, 0}};
  for (const auto& c : cases) {
    auto reader = remote::stream(config, dir + "/data o'file.bin", c.start, c.count);
    auto got = drain(*reader);
    ASSERT_TRUE(got.has_value()) << c.start << "+" << c.count << ": " << got.error();
    const std::string want = c.start < size ? bytes.substr(c.start, c.count) : "";
    EXPECT_EQ(got->size(), want.size()) << c.start << "+" << c.count;
    EXPECT_TRUE(*got == want) << c.start << "+" << c.count;
  }

  // The host says how large the file is, and the bytes are the same.
  auto sized = remote::stream(config, dir + "/data o'file.bin", 3, 5 * kMiB, true);
  auto got = drain(*sized);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(sized->file_size(), size);
  EXPECT_TRUE(*got == bytes.substr(3, 5 * kMiB));

  auto missing = remote::stream(config, dir + "/none", 0, 10 * kMiB, true);
  auto failed = drain(*missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("SSH error: ") && failed.error().find("none") != std::string::npos)
      << failed.error();
  EXPECT_EQ(missing->file_size(), std::nullopt);
}

// A reader that takes nothing holds the lanes' bound and no more, and the host's reads wait: then
// it takes the rest, every byte in order. One that goes away ends the reads on the host.
TEST_F(RemoteReader, ASlowReaderHoldsTheHostBackAndOneThatLeavesEndsItsReads) {
  const std::uint64_t size = 96 * kMiB;
  const std::string bytes = make_file("slow.bin", size);
  auto reader = remote::stream(config, dir + "/slow.bin", 0, size);
  auto first = run_to_end(reader->next());
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "ended" : first.error().text);
  ASSERT_TRUE(eventually([&] { return reader->waiting_for_reader(); }));
  // Four lanes' holds, each with what one read may add past its bound.
  EXPECT_LE(reader->held_bytes(), 4 * (RemoteFileReader::kLaneHolds + 1 * kMiB));
  EXPECT_GE(readers_on_host("slow.bin"), 1);
  std::string all = std::move(**first);
  auto rest = drain(*reader);
  ASSERT_TRUE(rest.has_value()) << rest.error();
  all += *rest;
  EXPECT_EQ(all.size(), size);
  EXPECT_TRUE(all == bytes);

  auto left = remote::stream(config, dir + "/slow.bin", 0, size);
  ASSERT_TRUE(run_to_end(left->next()).has_value());
  ASSERT_TRUE(eventually([&] { return left->waiting_for_reader(); }));
  ASSERT_GE(readers_on_host("slow.bin"), 1);
  left->abandon();
  EXPECT_TRUE(eventually([&] { return readers_on_host("slow.bin") == 0; }));
  auto after = run_to_end(left->next());
  EXPECT_TRUE(!after.has_value() || !after->has_value());
}

// Cancelling every remote command (as the daemon does when it stops) reaches lanes that wait for
// their reader, too.
TEST_F(RemoteReader, ACancelEndsLanesWaitingForTheirReader) {
  const std::uint64_t size = 64 * kMiB;
  make_file("held.bin", size);
  auto reader = remote::stream(config, dir + "/held.bin", 0, size);
  ASSERT_TRUE(run_to_end(reader->next()).has_value());
  ASSERT_TRUE(eventually([&] { return reader->waiting_for_reader(); }));
  EXPECT_TRUE(ssh::cancel_running_commands(std::chrono::seconds(30)));
  auto rest = drain(*reader);
  ASSERT_FALSE(rest.has_value());
  EXPECT_NE(rest.error().find("Cancelled"), std::string::npos) << rest.error();
  EXPECT_TRUE(eventually([&] { return readers_on_host("held.bin") == 0; }));
}

// One channel per connection: no watcher, no spare shell, and still every lane on a connection.
TEST_F(RemoteReader, AServerAllowingOneChannelPerConnectionStreams) {
  auto sshd = host->start_private_sshd("MaxSessions 1");
  LatencyRelay far;
  far.start(sshd->port(), 10ms);
  const AppConfig one = host->config(AuthKind::Key, far.port());
  const std::uint64_t size = 11 * kMiB + 3;
  const std::string bytes = make_file("one.bin", size);
  for (int round = 0; round < 2; ++round) {
    auto reader = remote::stream(one, dir + "/one.bin", 0, size);
    auto got = drain(*reader);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == bytes) << "round " << round;
  }
}

}  // namespace
}  // namespace brindlex::test
