// brindlex_latency_relay <listen-port|0> <target-port> <one-way-delay-ms>
// Relays 127.0.0.1:<listen-port> to 127.0.0.1:<target-port>, holding every chunk the delay in each
// direction (tests/support/latency_relay.hpp). Prints the port it listens on, then runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/latency_relay.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen-port|0> <target-port> <one-way-delay-ms>\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the relay's threads start, so that they inherit the mask and sigwait gets it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    brindlex::test::LatencyRelay relay;
    const auto delay = std::chrono::duration<double, std::milli>(std::stod(argv[3]));
    const auto port = relay.start(static_cast<std::uint16_t>(std::stoi(argv[2])),
                                  std::chrono::duration_cast<std::chrono::microseconds>(delay),
                                  {.listen_port = static_cast<std::uint16_t>(std::stoi(argv[1]))});
    std::printf("%u\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    relay.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
