#pragma once
// An sshd on 127.0.0.1 with a configuration of the test's own (ciphers, key exchanges, drop-in
// files, key files), started through the test host's script and stopped, by pid, when the object
// goes. The caller's lines come first, so they win over anything added here (sshd keeps the first
// value of each keyword); the object adds only Port, ListenAddress and PidFile, and an ed25519
// host key when the lines name none.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_host.hpp"

namespace brindlex::test {

class CustomSshd {
 public:
  // Throws std::runtime_error with sshd's log when it does not start. `dir` must exist.
  CustomSshd(const TestHost& host, std::filesystem::path dir, const std::string& lines);
  ~CustomSshd();
  CustomSshd(const CustomSshd&) = delete;
  CustomSshd& operator=(const CustomSshd&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
};

}  // namespace brindlex::test
