#include "base/clean_content.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace brindlex {

namespace {

// Length of the white-space character at the start of `s`, 0 when there is none.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  // Every non-ASCII white-space character is two or three bytes long.
  if ((b0 & 0xE0) == 0xC0 && s.size() >= 2 && (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80) {
    std::uint32_t cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    return cp >= 0x80 && is_unicode_space(cp) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && s.size() >= 3 && (static_cast<unsigned char>(s[1]) & 0xC0) == 0x80 &&
      (static_cast<unsigned char>(s[2]) & 0xC0) == 0x80) {
    std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                       (static_cast<unsigned char>(s[2]) & 0x3Fu);
    return cp >= 0x800 && is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character at the end of `s`, 0 when there is none.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto tail = s.substr(s.size() - len);
    if (leading_space_len(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  return s;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_start(text);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

std::string clean_content(std::string_view content) {
  std::string_view t = trim_unicode_space(content);
  if (t.empty()) return {};
  if (t.front() == '{') {
    auto at = t.find("}{");
    if (at != std::string_view::npos) return std::string(t.substr(at + 1));
  }
  static constexpr std::string_view markers[] = {
      R"({"success":true})", R"({"success": true})", R"({"success" : true})"};
  for (auto marker : markers) {
    if (t.starts_with(marker)) return std::string(trim_start(t.substr(marker.size())));
  }
  return std::string(t);
}

}  // namespace brindlex
