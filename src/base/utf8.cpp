/*
 * Decodes, checks, repairs and writes UTF-8, and converts other character sets to it through
 * iconv. The validating and repairing loops share one pattern: ascii_run_at skips plain text
 * quickly, then utf8_sequence_at judges the sequence at the first byte of 0x80 or more.
 * decode_text ends each of its routes in utf8_lossy, so its answer is well-formed whatever the
 * input. next_code_point is a separate decoder for readers that need the values themselves.
 */
#include "base/utf8.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace brindlex {

// `i` must be below s.size(), as the first byte is read unchecked. The lead byte gives the length
// and top bits, and each further byte adds six: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  char32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest value that needs this length; anything below it is overlong, such as C0 80, which
  // decodes to 0 in two bytes.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

std::size_t ascii_run_at(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so byte
    // order does not matter; the byte loop below then finds the exact end within the word.
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, bool& valid) {
  valid = false;
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  // Narrowing the second byte's range rejects bad values early: after E0 and F0 the raised minimum
  // excludes overlong forms, after ED the lowered maximum excludes surrogates, and after F4 it
  // excludes values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted, so the caller looks at it again: in E2 82 41 the answer
    // is 2 and the "A" survives.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return k;
  }
  // Running out of input leaves k below len, which reports a truncated sequence as invalid with
  // the bytes that were there.
  valid = k == len;
  return k;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i += ascii_run_at(s, i);
    if (i == s.size()) break;
    bool valid = false;
    i += utf8_sequence_at(s, i, valid);
    if (!valid) return false;
  }
  return true;
}

// The value is not checked here: a surrogate would be written as three bytes that is_valid_utf8
// rejects.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Appends U+FFFD.
void replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  std::size_t copied = 0;  // s before this is in out
  for (std::size_t i = 0; i < s.size();) {
    i += ascii_run_at(s, i);
    if (i == s.size()) break;
    bool valid = false;
    const std::size_t len = utf8_sequence_at(s, i, valid);
    if (!valid) {
      // The reserve fits one replaced byte, which grows from one byte to the three of U+FFFD.
      if (out.empty()) out.reserve(s.size() + 2);
      out.append(s.substr(copied, i - copied));
      replacement(out);
      copied = i + len;
    }
    i += len;
  }
  // Every replacement moves `copied` past at least one byte, so zero means that none was made.
  if (copied == 0) return std::string(s);  // valid throughout: one copy
  out.append(s.substr(copied));
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  if (charset.empty() || iequals_ascii(charset, "utf-8") || iequals_ascii(charset, "utf8")) return utf8_lossy(bytes);
  std::string name(charset);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  // iconv takes a pointer to non-const input and moves it along, hence a copy.
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Output is kept before the result is examined, because iconv may have converted part of the
    // input before it stopped.
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The buffer was full, which is no error: it has just been emptied, and the next round goes on
    // from `in`.
    if (errno == E2BIG) continue;
    replacement(out);
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // skip the undecodable byte
    --in_left;
  }
  iconv_close(cd);
  return utf8_lossy(out);
}

}  // namespace brindlex
