/*
 * Encodes bytes as padded standard Base64 and decodes only that canonical form, so an accepted
 * text encodes back to itself. Both directions pass 3 bytes through a 24-bit integer as four 6-bit
 * groups.
 */
#include "core/base64.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace brindlex {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over gives two symbols and "==", two give three symbols and "=": "M" becomes
  // "TQ==".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Missing padding fails here. An empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // "=" is padding only in the last group, in its fourth place, or in its third when the
      // fourth is "=" too. Anywhere else it goes to value(), gets -1 and fails.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        // Padding shifts in zero bits, so v is 24 bits wide in each case. "TR==" gives 0x4D1000,
        // whose low 16 bits are not zero, and is refused at offset 1; "TQ==" gives 0x4D0000 and
        // one byte.
        v <<= 6;
        continue;
      }
      int d = value(c);
      if (d < 0 || pad > 0) return fail(fmt::format("invalid symbol {} at offset {}", int(static_cast<unsigned char>(c)), i + k));
      v = (v << 6) | std::uint32_t(d);
    }
    // The bits below the last encoded byte must be zero (canonical encoding).
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return fail(fmt::format("invalid trailing bits at offset {}", i + 3 - pad));
    out += char((v >> 16) & 0xFF);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

}  // namespace brindlex
