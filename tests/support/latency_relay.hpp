#pragma once
// A TCP relay on 127.0.0.1 that holds every chunk a fixed time in each direction, so that tests
// and benchmarks can reach a local server at a real network's distance (the kernel here has no
// netem). A chunk read at t is written at t + delay, in order, with any number of chunks in
// flight, so the delay costs latency and not bandwidth; each direction queues up to
// `max_queued` bytes and stops reading beyond that. An end of stream is passed on (as a
// half-close) after the same delay, behind the bytes before it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brindlex::test {

class LatencyRelay {
 public:
  struct Options {
    // Enough for 1 GiB/s at 64 ms each way.
    std::size_t max_queued = 64u << 20;
    std::uint16_t listen_port = 0;  // 0: one the system picks
  };

  LatencyRelay();
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  // Listens on 127.0.0.1 and forwards each connection to 127.0.0.1:target_port, holding each
  // chunk `one_way` in each direction (a round trip costs twice that). Returns the listening
  // port. Throws std::runtime_error when it cannot listen; a relay already started is stopped
  // first.
  std::uint16_t start(std::uint16_t target_port, std::chrono::microseconds one_way);
  std::uint16_t start(std::uint16_t target_port, std::chrono::microseconds one_way, Options options);
  // Closes the listener and every relayed connection, and waits for their threads.
  void stop();
  // Stops passing bytes on every connection open now, both ways, without closing it (as a link
  // whose packets no longer get through: NAT or VPN gone). Connections made later pass bytes.
  void stall();
  // When any connection last passed bytes on to its client: what a client's silence counts from.
  std::chrono::steady_clock::time_point last_delivered_to_client();

  std::uint16_t port() const { return port_; }

 private:
  struct Connection;
  void accept_loop();
  void reap_finished();

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd, readable once stop() is called
  std::uint16_t port_ = 0;
  std::uint16_t target_port_ = 0;
  std::chrono::microseconds one_way_{0};
  Options options_;
  std::thread acceptor_;
  std::mutex lock_;  // guards connections_ between the acceptor and stall()
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace brindlex::test
