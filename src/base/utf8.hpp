#pragma once
// The one UTF-8 code-point decoder and the Unicode White_Space set, for every reader of text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

// The scalar value of the well-formed UTF-8 sequence at s[i], advancing `i` past it; nothing (and
// `i` unchanged) for an ill-formed one: a stray continuation byte, a truncated or overlong
// sequence, a surrogate or a value above U+10FFFF.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// The UTF-8 sequence that begins at s[i] (a byte of 0x80 or more): its length when it is
// well-formed and `valid` is set, else the length of its longest well-formed start (at least 1),
// which a reader replaces by one U+FFFD (Unicode's "maximal subpart" practice).
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, bool& valid);

// The length of the run of ASCII bytes from s[i] on, looked at 8 bytes at a time.
std::size_t ascii_run_at(std::string_view s, std::size_t i);

// Well-formed UTF-8 throughout: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// Valid UTF-8 passes through; each maximal invalid part becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

// Decodes bytes in the named character set into UTF-8 ("utf-8" when the name is empty or
// unknown); undecodable bytes become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace brindlex
