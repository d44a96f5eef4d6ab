#include "base/shell_escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brindlex {
namespace {

TEST(ShellEscape, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"it's", "it'\\''s"},
      {"''", "'\\'''\\''"},
      {"$(rm -rf /) `id` \"q\" \\ *", "$(rm -rf /) `id` \"q\" \\ *"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_escape(c.in), c.out) << c.in;
}

// No character is ever dropped: a value holding a line break or NUL cannot be quoted at all, and
// the refusal carries the value as given.
TEST(ShellEscape, LineBreaksAndNulCannotBeQuoted) {
  for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("x\0y", 3),
                                  std::string("crafted\n"), std::string("\r\n")}) {
    try {
      (void)quote_word(value);
      ADD_FAILURE() << "quoted " << value;
    } catch (const UnquotableValue& e) {
      EXPECT_EQ(e.value(), value);
    }
    EXPECT_THROW((void)quote_word(value), UnquotableValue);
    EXPECT_TRUE(holds_line_break_or_nul(value));
  }
  EXPECT_FALSE(holds_line_break_or_nul("tab\tand é"));
  EXPECT_EQ(shell_escape("tab\tand é"), "tab\tand é");
}

// A whole command for a nested shell keeps its lines.
TEST(ShellEscape, CommandKeepsItsLines) {
  EXPECT_EQ(quote_command("x=1\necho 'a'"), "'x=1\necho '\\''a'\\'''");
}

// A real shell gets the value back as one literal word.
TEST(ShellEscape, ShellReadsValueLiterally) {
  const std::string value = "a b'c\"$HOME`id`;\\ *'";
  std::string cmd = "printf '%s' '" + shell_escape(value) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, value);
}

}  // namespace
}  // namespace brindlex
