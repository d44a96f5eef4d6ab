/*
 * Draws random bytes from OpenSSL and spells them as text. Both text forms fill their buffer
 * through random_bytes, which ends the process on failure, so no caller has to handle an error.
 */
#include "base/random.hpp"

#include "base/base64.hpp"

#include <openssl/rand.h>

#include <vector>
#include <cstdio>
#include <cstdlib>

namespace brindlex {

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("brindlex: the system random generator failed\n", stderr);
    std::abort();
  }
}

std::string random_hex(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  random_bytes({reinterpret_cast<unsigned char*>(raw.data()), raw.size()});
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High half first: byte 0xA7 becomes "a7", so the text is twice as long as the byte count.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string random_base64url(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  random_bytes(raw);
  return base64url_nopad(raw);
}

std::string random_token() { return random_base64url(32); }

}  // namespace brindlex
