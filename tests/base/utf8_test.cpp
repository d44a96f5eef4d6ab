#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace brindlex {
namespace {

TEST(Utf8, DecodesWellFormedAndRefusesIllFormedSequences) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xC3", false},                                  // truncated
      {"\x80", false},                                  // stray continuation byte
      {"\xC0\xAF", false},                              // overlong "/"
      {"\xED\xA0\x80", false},                          // surrogate
      {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;

  const std::string text = "a\xE2\x80\xA8\xF0\x9F\x98\x80";
  std::size_t i = 0;
  EXPECT_EQ(next_code_point(text, i), U'a');
  EXPECT_EQ(next_code_point(text, i), U'\u2028');
  EXPECT_TRUE(is_unicode_space(U'\u2028'));
  EXPECT_EQ(next_code_point(text, i), U'\U0001F600');
  EXPECT_EQ(i, text.size());
  std::size_t at = 0;
  EXPECT_EQ(next_code_point("\xC3", at), std::nullopt);
  EXPECT_EQ(at, 0u);
}

// Each ill-formed part becomes one U+FFFD wherever it falls in the 8-byte words the checks read,
// and the rest is kept byte for byte.
TEST(Utf8, LossyReplacesEachMaximalIllFormedPartWhereverItFalls) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xE0\x80", r + r},                 // E0 takes A0..BF next: two parts
      {"\xF0\x90\x80", r},                 // truncated at the end: one part
      {"\xF0\x90\x80Z", r + "Z"},
      {"\xED\xA0\x80", r + r + r},         // a surrogate: three parts
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"\xFF\xFE", r + r},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases)
    for (std::size_t before = 0; before <= 9; ++before)
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'a'), tail(after, 'b');
        const std::string in = head + c.in + tail;
        EXPECT_EQ(utf8_lossy(in), head + c.out + tail) << before << " " << after;
        EXPECT_EQ(is_valid_utf8(in), c.in == c.out) << before << " " << after;
      }

  // Random bytes, mostly ASCII: valid exactly when nothing is replaced, and valid after.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 40, 'x');
    for (auto& ch : in) ch = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 128 : rng() % 128);
    const std::string out = utf8_lossy(in);
    EXPECT_EQ(is_valid_utf8(in), out == in);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace brindlex
