#pragma once
// A JSON reader for client messages that takes the same texts as the JSON library's own and
// gives the same values, reading strings in runs rather than byte by byte (a write_file request
// is mostly one long string).
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace brindlex::mcp {

// The value of a whole JSON text (whitespace around it allowed), or none where the library's
// parser would refuse the text: the same value types, numbers read by the library itself, the
// last of duplicate keys kept. None too when arrays and objects nest more than `max_depth` deep.
std::optional<nlohmann::json> read_json(std::string_view text, int max_depth);

// Whether any of 8 bytes (read as one word) is below 0x20, '"', '\\' or not ASCII: whether a JSON
// string's reader or writer must look at them one by one.
inline bool json_word_needs_care(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
  return ((((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | w) & highs) != 0;
}

// The escapes of one letter after the backslash, for the reader and the writer alike: the byte
// each stands for. '/' is read as itself but never written escaped; every other control byte
// is written as \u00XX.
struct JsonEscape {
  char byte;
  char letter;
};
inline constexpr JsonEscape kJsonEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                              {'\n', 'n'}, {'\r', 'r'},   {'\t', 't'}};

namespace detail {
// Indexed by a byte: its letter (writing), or by a letter: its byte (reading); 0 for none.
inline constexpr auto kEscapeLetter = [] {
  std::array<char, 256> table{};
  for (const auto& e : kJsonEscapes) table[static_cast<unsigned char>(e.byte)] = e.letter;
  return table;
}();
inline constexpr auto kEscapedByte = [] {
  std::array<char, 256> table{};
  for (const auto& e : kJsonEscapes) table[static_cast<unsigned char>(e.letter)] = e.byte;
  table['/'] = '/';
  return table;
}();
}  // namespace detail

// The letter that escapes byte `c` after a backslash, 0 when it is written as \u00XX or as itself.
inline char json_escape_letter(unsigned char c) { return detail::kEscapeLetter[c]; }
// The byte that "\" then `letter` stands for (u aside), 0 for a letter that is no escape.
inline char json_escaped_byte(unsigned char letter) { return detail::kEscapedByte[letter]; }

}  // namespace brindlex::mcp
