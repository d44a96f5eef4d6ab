// The shared text helpers: what each caller relied on when it had a copy of its own.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace brindlex {
namespace {

using Lines = std::vector<std::string_view>;

TEST(Text, SplitLines) {
  struct Case {
    std::string_view text;
    Lines lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\rb\r", {"a\rb"}},  // a carriage return inside a line stays
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(Text, TrimmedAndAsciiCase) {
  EXPECT_EQ(trimmed(" \t x y \n"), "x y");
  EXPECT_EQ(trimmed("\xC2\xA0" "a" "\xE2\x80\x83"), "a");  // no-break and em spaces
  EXPECT_EQ(ascii_lower("MiXeD-ÄÖ.TXT"), "mixed-ÄÖ.txt");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("ä", "Ä"));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
}

}  // namespace
}  // namespace brindlex
