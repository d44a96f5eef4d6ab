// The algorithms a session offers: the fastest where the server allows it, and whatever else the
// library supports where the server allows only that, checked by real handshakes with OpenSSH.
#include "ssh/methods.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/custom_sshd.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex {
namespace {

TEST(MethodPreference, PreferredFirstThenTheRestInTheLibrarysOrder) {
  struct Case {
    std::vector<std::string> preferred, supported;
    std::string list;
  } cases[] = {
      {{"c", "a"}, {"a", "b", "c", "d"}, "c,a,b,d"},
      // What the library lacks (an older release) is left out; nothing is lost of what it has.
      {{"x", "b"}, {"a", "b"}, "b,a"},
      {{}, {"a", "b"}, "a,b"},
      {{"a"}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(method_preference(c.preferred, c.supported), c.list) << c.list;
}

struct Negotiated {
  std::string kex, hostkey, cipher_cs, cipher_sc, mac_cs;
};

// Handshakes with the server on `port` with the session's preferences; no authentication.
Negotiated handshake(std::uint16_t port) {
  Negotiated n;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  libssh2_init(0);
  LIBSSH2_SESSION* s = libssh2_session_init();
  libssh2_session_set_timeout(s, 30'000);
  EXPECT_TRUE(set_method_preferences(s));
  char* msg = nullptr;
  const int rc = libssh2_session_handshake(s, fd);
  if (rc != 0) libssh2_session_last_error(s, &msg, nullptr, 0);
  EXPECT_EQ(rc, 0) << (msg ? msg : "");
  auto method = [&](int type) {
    const char* m = libssh2_session_methods(s, type);
    return std::string(m ? m : "");
  };
  if (rc == 0)
    n = {method(LIBSSH2_METHOD_KEX), method(LIBSSH2_METHOD_HOSTKEY), method(LIBSSH2_METHOD_CRYPT_CS),
         method(LIBSSH2_METHOD_CRYPT_SC), method(LIBSSH2_METHOD_MAC_CS)};
  libssh2_session_disconnect(s, "done");
  libssh2_session_free(s);
  ::close(fd);
  return n;
}

TEST(MethodPreferences, FastestWhereAllowedAndAnyListTheLibraryMeets) {
  auto& host = test::TestHost::get();
  test::TempHome home;
  const auto defaults = handshake(host.port());
  EXPECT_EQ(defaults.cipher_cs, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(defaults.cipher_sc, "chacha20-poly1305@openssh.com");
  EXPECT_EQ(defaults.kex, "curve25519-sha256");

  const auto rsa_key = home.path() / "ssh_host_rsa_key";
  auto made = test::run_local("ssh-keygen -q -t rsa -b 3072 -N '' -f " + quote_word(rsa_key.string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  // Server lists of hardened configurations, each leaving one choice the library can meet.
  struct Case {
    std::string lines;
    Negotiated want;  // empty fields are not compared
  } cases[] = {
      {"Ciphers aes128-ctr,aes256-ctr\n"
       "MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,umac-128-etm@openssh.com\n",
       {"", "", "aes128-ctr", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"}},
      // The client's order decides, not the server's.
      {"Ciphers aes256-gcm@openssh.com,aes256-ctr\n", {"", "", "aes256-ctr", "aes256-ctr", ""}},
      {"Ciphers aes256-gcm@openssh.com,aes128-cbc\n", {"", "", "aes256-gcm@openssh.com", "aes256-gcm@openssh.com", ""}},
      {"HostKey " + rsa_key.string() + "\nHostKeyAlgorithms rsa-sha2-512,rsa-sha2-256\n"
       "KexAlgorithms diffie-hellman-group16-sha512,diffie-hellman-group18-sha512\n",
       {"diffie-hellman-group16-sha512", "rsa-sha2-512", "chacha20-poly1305@openssh.com", "", ""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto dir = home.path() / ("sshd-" + std::to_string(i++));
    std::filesystem::create_directories(dir);
    test::CustomSshd sshd(host, dir, c.lines);
    const auto got = handshake(sshd.port());
    const std::pair<const std::string*, const std::string*> fields[] = {
        {&c.want.kex, &got.kex},         {&c.want.hostkey, &got.hostkey}, {&c.want.cipher_cs, &got.cipher_cs},
        {&c.want.cipher_sc, &got.cipher_sc}, {&c.want.mac_cs, &got.mac_cs}};
    for (const auto& [want, have] : fields)
      if (!want->empty()) EXPECT_EQ(*have, *want) << c.lines << sshd.log();
  }
}

}  // namespace
}  // namespace brindlex
