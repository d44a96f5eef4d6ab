/*
 * Feeds JSON-RPC text to the stdio transport and checks what comes out, first as single lines,
 * then as byte chunks, then through real pipes and temporary files. A table pins how parse_line
 * classifies a line, and the splitter test pins how chunks become lines within a limit. The Pipes
 * fixture holds the far ends of two pipes: a test writes into to_server[1], runs the io_context
 * until a coroutine finishes, and reads output from from_server[0]. Tests that send a lot run the
 * context on other threads, because the main thread has to drain the output meanwhile.
 */
#include "mcp/stdio_transport.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace brindlex::mcp {
namespace {

namespace asio = boost::asio;
using Status = LineParse::Status;

struct LineCase {
  // Becomes the last part of the test name, so googletest needs it unique in the table and made
  // only of letters, digits and underscores.
  const char* label;
  std::string line;
  Status status;
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, Classifies) { EXPECT_EQ(parse_line(GetParam().line).status, GetParam().status); }

// Builds a line exactly depth levels deep: the outer object is one level and depth - 1 arrays
// supply the rest, so nested(3) ends in "params":[[]]}. The depth must be at least 2, since 1
// leaves params without a value and the line is no longer JSON.
std::string nested(int depth) {
  return R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

// In the version 1.0 cases an id does not settle the outcome alone: notifications/x with id 3 is
// skipped for its prefix, foo/bar with id 3 is not, and notifications/progress is unreadable even
// without an id.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseLine,
    ::testing::Values(
        LineCase{"request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Status::Message},
        LineCase{"carriage_return", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r", Status::Message},
        LineCase{"text_id", R"({"jsonrpc":"2.0","id":"a","method":"x/y"})", Status::Message},
        LineCase{"custom_notification", R"({"jsonrpc":"2.0","method":"notifications/x-custom"})", Status::Message},
        LineCase{"response", R"({"jsonrpc":"2.0","id":1,"result":{}})", Status::Message},
        LineCase{"error", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m"}})", Status::Message},
        LineCase{"not_json", "hello", Status::Unreadable},
        LineCase{"empty", "", Status::Unreadable},
        LineCase{"two_values", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", Status::Unreadable},
        LineCase{"array", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Status::Unreadable},
        LineCase{"null_id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Status::Unreadable},
        LineCase{"float_id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Status::Unreadable},
        LineCase{"no_version", R"({"id":1,"method":"ping"})", Status::Unreadable},
        LineCase{"byte_order_mark", "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}", Status::Unreadable},
        LineCase{"invalid_utf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xFFng\"}", Status::Unreadable},
        LineCase{"nesting_at_limit", nested(kMaxNesting), Status::Message},
        LineCase{"nesting_over_limit", nested(kMaxNesting + 1), Status::Unreadable},
        // The skip rule: unreadable, with a method that the protocol does not define.
        LineCase{"old_version_custom_notification", R"({"jsonrpc":"1.0","method":"notifications/x-custom"})",
                 Status::Skip},
        LineCase{"old_version_custom_with_notifications_prefix_and_id",
                 R"({"jsonrpc":"1.0","id":3,"method":"notifications/x"})", Status::Skip},
        LineCase{"old_version_custom_request", R"({"jsonrpc":"1.0","id":3,"method":"foo/bar"})", Status::Unreadable},
        LineCase{"old_version_protocol_notification", R"({"jsonrpc":"1.0","method":"notifications/progress"})",
                 Status::Unreadable},
        LineCase{"null_id_counts_as_id", R"({"jsonrpc":"1.0","id":null,"method":"foo"})", Status::Unreadable}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LineSplitter, SplitsAcrossChunksAndBoundsLongLines) {
  LineSplitter s(8);
  s.feed("ab");
  EXPECT_FALSE(s.next());
  // The line spans both chunks: "ab" is held back until "c" and the line feed arrive, while "d"
  // stays behind as the unfinished rest.
  s.feed("c\nd");
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<std::string>(*first), "abc");
  EXPECT_FALSE(s.next());
  EXPECT_EQ(s.rest(), "d");

  LineSplitter bounded(8);
  bounded.feed("123456789");  // no line feed yet, already over the limit
  auto over = bounded.next();
  ASSERT_TRUE(over);
  EXPECT_TRUE(std::holds_alternative<LineSplitter::TooLong>(*over));
}

class Pipes : public ::testing::Test {
 protected:
  // Index 0 is the read end and index 1 the write end. The transport is given to_server[0] and
  // from_server[1]; the fixture closes just the two opposite ends.
  int to_server[2]{}, from_server[2]{};
  asio::io_context ctx{2};
  std::shared_ptr<StdioTransport> transport;

  void SetUp() override {
    ASSERT_EQ(::pipe(to_server), 0);
    ASSERT_EQ(::pipe(from_server), 0);
    // The 64 bounds an input line in bytes. It does not bound output, where these tests send lines
    // of megabytes.
    transport = std::make_shared<StdioTransport>(to_server[0], from_server[1], 64);
  }
  void TearDown() override {
    if (to_server[1] >= 0) ::close(to_server[1]);
    transport.reset();
    ::close(from_server[0]);
  }
  void write_in(const std::string& bytes) { ASSERT_EQ(::write(to_server[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void close_in() {
    ::close(to_server[1]);
    // Tells TearDown not to close this number again, as it may belong to another descriptor by
    // then.
    to_server[1] = -1;
  }
  // What the server wrote, read until it holds `lines` line feeds (or the output fails).
  std::string read_lines(std::ptrdiff_t lines) {
    std::string out;
    char buf[65536];
    // One read may bring part of a line or several lines, so the count is taken over all text so
    // far. With too few lines and the write end still open, the read blocks.
    while (std::count(out.begin(), out.end(), '\n') < lines) {
      ssize_t n = ::read(from_server[0], buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the server's output ended after " << out.size() << " bytes";
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::optional<Message> receive() {
    auto f = asio::co_spawn(ctx, transport->receive(), asio::use_future);
    // A run that has used up its work leaves the context stopped, and without the restart the next
    // run would return at once and get() would wait forever.
    ctx.restart();
    ctx.run();
    return f.get();
  }
};

TEST_F(Pipes, ReadsLinesSkipsWhatMayBeSkippedAndEndsAtBadInput) {
  write_in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
  write_in("{\"jsonrpc\":\"1.0\",\"method\":\"x\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"n/a\"}");
  auto m1 = receive();
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->is_request("ping"));
  // The unfinished last line is only known to be complete at the end of input, so the write end
  // must close before the next receive.
  close_in();
  // The skipped line is passed over; the last line needs no line feed.
  auto m2 = receive();
  ASSERT_TRUE(m2);
  EXPECT_TRUE(m2->is_notification("n/a"));
  EXPECT_FALSE(receive());
}

TEST_F(Pipes, LineOverTheLimitEndsTheInput) {
  // The first line is 102 bytes against a limit of 64. The valid ping behind it shows that the
  // second receive is empty because the input ended, not for lack of data.
  write_in(std::string(100, ' ') + "{}\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_FALSE(receive());
  EXPECT_FALSE(receive());  // and stays ended
}

TEST_F(Pipes, UnreadableLineEndsTheInputForGood) {
  write_in("garbage\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_FALSE(receive());
  EXPECT_FALSE(receive());
}

TEST_F(Pipes, ConcurrentSendsWriteWholeLines) {
  std::vector<std::thread> threads;
  constexpr int kSends = 200;
  std::atomic<int> ok{0};
  // Keeps both threads inside run() while no send has been spawned yet.
  auto work = asio::make_work_guard(ctx);
  for (int t = 0; t < 2; ++t) threads.emplace_back([this] { ctx.run(); });
  std::vector<std::future<Result<void>>> results;
  for (int i = 0; i < kSends; ++i) {
    // The text holds a raw line feed, which must leave escaped or it would cut the line in two,
    // and a byte that is not UTF-8.
    nlohmann::ordered_json m = {{"jsonrpc", "2.0"}, {"id", i}, {"result", {{"text", std::string(500, 'x') + "\n\xFF"}}}};
    results.push_back(asio::co_spawn(ctx, transport->send(outgoing(m)), asio::use_future));
  }
  // Drain before waiting on the futures: 200 messages of over 500 bytes exceed a usual pipe's
  // capacity, and sends could wait for room that nobody makes.
  const std::string out = read_lines(kSends);
  for (auto& r : results)
    if (r.get()) ++ok;
  // Without this release run() would never return and the joins would hang.
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kSends);
  std::set<int> ids;
  size_t start = 0;
  for (int i = 0; i < kSends; ++i) {
    size_t nl = out.find('\n', start);
    auto j = nlohmann::json::parse(out.substr(start, nl - start));  // each line is one whole message
    ids.insert(j["id"].get<int>());
    EXPECT_EQ(j["result"]["text"], std::string(500, 'x') + "\n\xEF\xBF\xBD");  // bad byte replaced
    start = nl + 1;
  }
  // A lost or repeated message would leave fewer than 200 distinct ids.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSends));
}

TEST_F(Pipes, SendToAClosedReaderFails) {
  // By default SIGPIPE would kill the test process; ignored, the write fails with an error
  // instead. The setting stays for the rest of the process.
  std::signal(SIGPIPE, SIG_IGN);
  ::close(from_server[0]);
  // Gives TearDown a valid descriptor to close, without reopening a reader for the pipe.
  from_server[0] = ::open("/dev/null", O_RDONLY);
  auto f = asio::co_spawn(ctx, transport->send(outgoing({{"jsonrpc", "2.0"}})), asio::use_future);
  ctx.run();
  EXPECT_FALSE(f.get().has_value());
}

// A line the pipe cannot take at once goes on from the writer thread; a later short line must
// neither overtake nor split it.
TEST_F(Pipes, ALineLargerThanThePipeStaysWholeAndAheadOfLaterLines) {
  const std::string big(3 * 1024 * 1024, 'b');
  auto first = asio::co_spawn(ctx, transport->send(Outgoing{big, std::nullopt, std::nullopt}), asio::use_future);
  auto second = asio::co_spawn(ctx, transport->send(Outgoing{"small", std::nullopt, std::nullopt}), asio::use_future);
  // The sends are queued in order before the context runs, and it runs beside this thread, which
  // has to empty the pipe for 3 MiB to pass.
  std::thread runner([this] { ctx.run(); });
  const std::string out = read_lines(2);
  runner.join();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(out, big + "\nsmall\n");
}

// A message written in pieces holds the lines sent after it until it ends, and its pieces come
// out as one line; one left unended at the transport's end does not hold the end.
TEST_F(Pipes, AMessageInPiecesStaysWholeAndAheadOfLaterLines) {
  auto pieces = transport->send_in_pieces();
  ASSERT_TRUE(pieces);
  pieces->write("{\"a\":\"");
  auto later = asio::co_spawn(ctx, transport->send(Outgoing{"later", std::nullopt, std::nullopt}), asio::use_future);
  std::thread runner([this] { ctx.run(); });
  const std::string big(1024 * 1024, 'p');
  // Nothing reads the pipe until after end(), so write must accept the whole 1 MiB without waiting
  // for a reader.
  pieces->write(big);
  pieces->write("\"}");
  pieces->end();
  const std::string out = read_lines(2);
  runner.join();
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(out == "{\"a\":\"" + big + "\"}\nlater\n");
  transport->send_in_pieces()->write("never ended");
  transport.reset();  // returns
}

TEST_F(Pipes, LeavesTheDescriptorsBlockingAsFound) {
  // A duplicate shares its file status flags with the original, so O_NONBLOCK can still be checked
  // through it once the transport is gone.
  const int in_copy = ::dup(to_server[0]);
  const int out_copy = ::dup(from_server[1]);
  write_in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  ASSERT_TRUE(receive());
  transport.reset();
  EXPECT_EQ(::fcntl(in_copy, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(out_copy, F_GETFL) & O_NONBLOCK, 0);
  ::close(in_copy);
  ::close(out_copy);
}

// A terminal or a redirected file cannot wait in the event loop: read and written by threads.
TEST(StdioFiles, ReadsAndWritesRegularFiles) {
  // mkstemp writes the final name into the array, which is needed later for reading and unlinking.
  char in_name[] = "/tmp/brindlex-stdio-in-XXXXXX";
  char out_name[] = "/tmp/brindlex-stdio-out-XXXXXX";
  int in_fd = ::mkstemp(in_name);
  int out_fd = ::mkstemp(out_name);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  const std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"x/y\"}";
  // Writing leaves the file offset at the end, so it is set back to 0 before the transport reads
  // from the same descriptor.
  ASSERT_EQ(::write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(in_fd, 0, SEEK_SET);
  asio::io_context ctx;
  auto transport = std::make_shared<StdioTransport>(in_fd, out_fd);
  auto read_one = [&] {
    auto f = asio::co_spawn(ctx, transport->receive(), asio::use_future);
    ctx.restart();
    ctx.run();
    return f.get();
  };
  auto one = read_one();
  auto two = read_one();  // the last line has no line feed
  auto end = read_one();
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(one->id, 1);
  EXPECT_EQ(two->method, "x/y");
  EXPECT_FALSE(end);
  // The empty braces become a JSON null, not an empty object, as the expected line shows.
  auto sent = asio::co_spawn(ctx, transport->send(outgoing({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {}}})),
                             asio::use_future);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(sent.get());
  transport.reset();
  std::ifstream written(out_name);
  std::string line;
  std::getline(written, line);
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":1,"result":null})");
  ::unlink(in_name);
  ::unlink(out_name);
}

}  // namespace
}  // namespace brindlex::mcp
