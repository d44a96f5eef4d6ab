#include "ssh/methods.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace brindlex {

namespace {

struct Preference {
  int method;
  std::vector<std::string> order;
};

// Over one connection the cipher decides the throughput: ChaCha20-Poly1305 moves the most through
// this library, AES-CTR less, its AES-GCM path the least (it does more work per packet). Key
// exchange and host key cost once per connection: the fastest key exchange first; host keys keep
// the library's own order, so that a server is asked for the key type a known_hosts line recorded.
const std::array<Preference, 6>& preferences() {
  static const std::vector<std::string> ciphers = {
      "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr",
      "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"};
  // Only used with the ciphers above that carry no MAC of their own; encrypt-then-MAC first.
  static const std::vector<std::string> macs = {
      "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512",
      "hmac-sha1-etm@openssh.com", "hmac-sha1"};
  static const std::array<Preference, 6> all = {{
      {LIBSSH2_METHOD_KEX,
       {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
        "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256", "diffie-hellman-group-exchange-sha256",
        "diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512"}},
      {LIBSSH2_METHOD_HOSTKEY, {}},
      {LIBSSH2_METHOD_CRYPT_CS, ciphers},
      {LIBSSH2_METHOD_CRYPT_SC, ciphers},
      {LIBSSH2_METHOD_MAC_CS, macs},
      {LIBSSH2_METHOD_MAC_SC, macs},
  }};
  return all;
}

}  // namespace

std::string method_preference(const std::vector<std::string>& preferred, const std::vector<std::string>& supported) {
  std::string list;
  auto add = [&](const std::string& name) {
    if (!list.empty()) list += ',';
    list += name;
  };
  for (const auto& name : preferred)
    if (std::ranges::find(supported, name) != supported.end()) add(name);
  for (const auto& name : supported)
    if (std::ranges::find(preferred, name) == preferred.end()) add(name);
  return list;
}

bool set_method_preferences(LIBSSH2_SESSION* s) {
  for (const auto& pref : preferences()) {
    const char** algs = nullptr;
    const int count = libssh2_session_supported_algs(s, pref.method, &algs);
    if (count < 0) return false;
    std::vector<std::string> supported(algs, algs + count);
    if (algs != nullptr) libssh2_free(s, static_cast<void*>(algs));
    const std::string list = method_preference(pref.order, supported);
    if (list.empty()) continue;
    if (libssh2_session_method_pref(s, pref.method, list.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace brindlex
