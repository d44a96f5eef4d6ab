#pragma once
// Where the SSH layer connects and how it authenticates there.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace brindlex {

// How to authenticate to the analysis machine. In the file: {"type": "key"|"password"|"agent", ...}.
struct SshAuth {
  struct Key {
    std::string key_path;  // private key file on this computer
    bool operator==(const Key&) const = default;
  };
  struct Password {
    std::string password;
    bool operator==(const Password&) const = default;
  };
  struct Agent {
    bool operator==(const Agent&) const = default;
  };

  std::variant<Password, Key, Agent> method{Password{}};

  static SshAuth key(std::string key_path) { return SshAuth{Key{std::move(key_path)}}; }
  static SshAuth password(std::string password) { return SshAuth{Password{std::move(password)}}; }
  static SshAuth agent() { return SshAuth{Agent{}}; }

  const Key* as_key() const { return std::get_if<Key>(&method); }
  const Password* as_password() const { return std::get_if<Password>(&method); }
  bool is_agent() const { return std::holds_alternative<Agent>(method); }
  // "key", "password" or "agent"
  std::string_view type_name() const;

  bool operator==(const SshAuth&) const = default;
};

// One analysis machine as the settings name it: user@host:port with its login.
struct SshTarget {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  SshAuth auth;
  bool operator==(const SshTarget&) const = default;
};

}  // namespace brindlex
