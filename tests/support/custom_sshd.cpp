/*
 * Writes an sshd configuration around the caller's lines, has the test host start it, and picks a
 * new port while the start reports the last one taken. Configuration, log, pid file and any
 * generated host key share one folder. That folder must outlive the object, since the destructor
 * finds the server only through the pid file.
 */
#include "support/custom_sshd.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brindlex::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A port nothing listens on right now (sshd reports one taken meanwhile, and the next is tried).
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

CustomSshd::CustomSshd(const TestHost& host, fs::path dir, const std::string& lines) : dir_(std::move(dir)) {
  std::string config = lines;
  if (!config.empty() && config.back() != '\n') config += '\n';
  // The trailing space keeps HostKeyAlgorithms from counting as a host key.
  if (config.find("HostKey ") == std::string::npos) {
    const fs::path key = dir_ / "ssh_host_ed25519_key";
    auto made = run_local("ssh-keygen -q -t ed25519 -N '' -f " + quote_word(key.string()) + " 2>&1");
    if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.output);
    config += "HostKey " + key.string() + "\n";
  }
  for (int tries = 0; tries < 10 && port_ == 0; ++tries) {
    const std::uint16_t port = unused_port();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // sshd reads it.
    std::ofstream(dir_ / "sshd_config") << config << "Port " << port << "\nListenAddress 127.0.0.1\nPidFile "
                                        << (dir_ / "sshd.pid").string() << "\n";
    auto started = host.run_sshd(dir_ / "sshd_config", dir_ / "sshd.log", dir_ / "sshd.pid");
    if (started.status == 0) port_ = port;
    else if (started.status != 2) throw std::runtime_error("sshd did not start: " + started.output + log());
  }
  if (port_ == 0) throw std::runtime_error("sshd found no free port: " + log());
}

CustomSshd::~CustomSshd() {
  // A missing or empty pid file gives 0, and kill with 0 would signal the tests' own process
  // group.
  if (const int pid = std::atoi(slurp(dir_ / "sshd.pid").c_str()); pid > 1) ::kill(pid, SIGTERM);
}

std::string CustomSshd::log() const { return slurp(dir_ / "sshd.log"); }

}  // namespace brindlex::test
