/*
 * Converts between bytes and Base64 text, packing three bytes into a 24-bit number and cutting it
 * into four 6-bit alphabet indexes, or the reverse. Decoding accepts only what the standard
 * encoder would produce, so each byte string has a single accepted text. The URL variant shares
 * the packing but differs in two symbols and leaves out the padding.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace brindlex {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte "M" (0x4D) gives v = 0x4D0000, indexes
    // 19 and 16, and so "TQ==".
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {
// Each byte's 6-bit value, -1 outside the alphabet.
constexpr auto kValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
        static_cast<std::int8_t>(i);
  return t;
}();
}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  // Sized for no padding; the resize at the end cuts off the one or two bytes that padding stands
  // for.
  std::string out(text.size() / 4 * 3, '\0');
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  // Only the last quartet may hold padding, so the loop over the others can treat "=" as an
  // invalid symbol.
  const std::size_t body = text.empty() ? 0 : text.size() - 4;  // all quartets but the last
  for (std::size_t i = 0; i < body; i += 4) {
    const int a = kValues[src[i]], b = kValues[src[i + 1]], c = kValues[src[i + 2]], d = kValues[src[i + 3]];
    // A -1 in any of the four keeps the sign bit set through the OR, so one test covers the
    // quartet; the inner loop then finds which symbol to report.
    if ((a | b | c | d) < 0) {
      for (std::size_t k = 0; k < 4; ++k)
        if (kValues[src[i + k]] < 0) return fail(fmt::format("invalid symbol {} at offset {}", int(src[i + k]), i + k));
    }
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    *dst++ = char((v >> 16) & 0xFF);
    *dst++ = char((v >> 8) & 0xFF);
    *dst++ = char(v & 0xFF);
  }
  if (!text.empty()) {
    // The last quartet may end in "=" or "==".
    const std::size_t i = body;
    int pad = 0;
    std::uint32_t v = 0;
    // Padding shifts in zero bits so that v always ends up 24 bits wide. "TQ==" gives 0x4D0000 and
    // decodes to "M", while "TR==" gives 0x4D1000 and is refused at offset 1 for its stray bit.
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = src[i + k];
      // A "=" in third place counts only when the fourth is one too, so "TQ=A" fails at offset 2.
      if (c == '=' && k >= 2 && (k == 3 || src[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int value = kValues[c];
      if (value < 0 || pad > 0) return fail(fmt::format("invalid symbol {} at offset {}", int(c), i + k));
      v = (v << 6) | std::uint32_t(value);
    }
    // The bits below the last encoded byte must be zero (canonical encoding).
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
      return fail(fmt::format("invalid trailing bits at offset {}", i + 3 - pad));
    *dst++ = char((v >> 16) & 0xFF);
    if (pad < 2) *dst++ = char((v >> 8) & 0xFF);
    if (pad < 1) *dst++ = char(v & 0xFF);
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

std::string base64url_nopad(std::span<const unsigned char> bytes) {
  const unsigned char* data = bytes.data();
  const std::size_t len = bytes.size();
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((len * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (len - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace brindlex
