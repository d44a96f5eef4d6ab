#include "support/latency_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using brindlex::test::LatencyRelay;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  return {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
}

// A stream that never ends fails a read after this, rather than hang the test.
void limit_reads(int fd) {
  const timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A listening socket on 127.0.0.1 at a port the system picks.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept() const {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    limit_reads(c);
    return c;
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  limit_reads(fd);
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Writes `data` in pieces of uneven sizes, so that the relay sees many chunks, then half-closes.
void send_all(int fd, const std::string& data, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t piece = std::min<std::size_t>(data.size() - at, 1 + rng() % 100'000);
    const ssize_t n = ::send(fd, data.data() + at, piece, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += std::size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// Everything until the end of the stream (or an error).
std::string receive_all(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  return got;
}

struct Case {
  std::chrono::microseconds one_way;
  std::size_t max_queued;
};

TEST(LatencyRelay, CarriesBothDirectionsAtOnceInOrderAndPassesOnTheirEnds) {
  // No delay; a delay; and a queue far smaller than the data, so that reading has to wait for it.
  for (const Case c : {Case{0us, 64u << 20}, Case{20ms, 64u << 20}, Case{3ms, 64u << 10}}) {
    SCOPED_TRACE(testing::Message() << c.one_way.count() << " us, queue " << c.max_queued);
    Listener target;
    LatencyRelay relay;
    const std::uint16_t port = relay.start(target.port, c.one_way, {.max_queued = c.max_queued});
    const std::string up = random_bytes(6u << 20, 1), down = random_bytes(5u << 20, 2);
    std::string server_got;
    std::thread server([&] {
      const int fd = target.accept();
      std::thread writer([&] { send_all(fd, down, 3); });
      server_got = receive_all(fd);
      writer.join();
      ::close(fd);
    });
    const int client = connect_to(port);
    ASSERT_GE(client, 0);
    std::thread writer([&] { send_all(client, up, 4); });
    const std::string client_got = receive_all(client);
    writer.join();
    server.join();
    ::close(client);
    // Whole and in order, both ways; each side saw the other's end only after all its bytes.
    EXPECT_TRUE(server_got == up) << server_got.size() << " of " << up.size() << " bytes up";
    EXPECT_TRUE(client_got == down) << client_got.size() << " of " << down.size() << " bytes down";
  }
}

TEST(LatencyRelay, ARoundTripTakesAtLeastTwiceTheDelay) {
  constexpr auto kOneWay = 25ms;
  Listener target;
  std::thread echo([&] {
    const int fd = target.accept();
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) ::send(fd, buf, std::size_t(n), MSG_NOSIGNAL);
    ::close(fd);
  });
  LatencyRelay relay;
  const int client = connect_to(relay.start(target.port, kOneWay));
  ASSERT_GE(client, 0);
  for (char i = 'a'; i < 'f'; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(client, &i, 1, MSG_NOSIGNAL), 1);
    char back = 0;
    ASSERT_EQ(::recv(client, &back, 1, 0), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * kOneWay);
    EXPECT_EQ(back, i);
  }
  ::shutdown(client, SHUT_WR);
  char rest;
  EXPECT_EQ(::recv(client, &rest, 1, 0), 0);  // the echo's end comes back through the relay
  ::close(client);
  echo.join();
}

TEST(LatencyRelay, StopEndsOpenConnectionsAndTheListener) {
  Listener target;
  LatencyRelay relay;
  const std::uint16_t port = relay.start(target.port, 1s);
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  const int server = target.accept();
  ASSERT_GE(server, 0);
  ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);  // still held when the relay stops: it never arrives
  relay.stop();
  char c;
  EXPECT_LE(::recv(client, &c, 1, 0), 0);
  EXPECT_LE(::recv(server, &c, 1, 0), 0);
  EXPECT_EQ(connect_to(port), -1);
  ::close(client);
  ::close(server);
}

TEST(LatencyRelay, AClientOfATargetThatRefusesSeesItsConnectionEnd) {
  std::uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  LatencyRelay relay;
  const std::uint16_t port = relay.start(closed_port, 0us);
  for (int i = 0; i < 2; ++i) {  // and the relay goes on accepting
    const int client = connect_to(port);
    ASSERT_GE(client, 0);
    char c;
    EXPECT_LE(::recv(client, &c, 1, 0), 0);
    ::close(client);
  }
}

}  // namespace
