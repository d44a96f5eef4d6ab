#include "base/utf8.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brindlex
