/*
 * Trims, lower-cases, compares and splits text without regard to locale; the views split_lines
 * returns point into the caller's buffer, which must outlive them.
 */
#include "base/text.hpp"

#include <algorithm>

#include "base/clean_content.hpp"

namespace brindlex {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Just one carriage return is dropped, so "a\r\r\n" gives "a\r".
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Text without a final line feed ends here; after a final one, the emptied `text` ends the
    // loop without an extra line.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace brindlex
