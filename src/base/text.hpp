#pragma once
// Small text helpers every layer uses: trimming, ASCII case, lines.
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// `text` without Unicode white space at either end (trim_unicode_space), as a string of its own.
std::string trimmed(std::string_view text);

// "A".."Z" as "a".."z"; every other byte (UTF-8 included) unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string ascii_lower(std::string_view text);
// Equal when ASCII case is ignored.
bool iequals_ascii(std::string_view a, std::string_view b);

// The lines of `text`: split at line feeds, a carriage return ending a line dropped, empty lines
// kept; text after the last line feed is a line, nothing after it is none ("" has no lines).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace brindlex
