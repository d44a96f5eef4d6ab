/*
 * Checks shell_escape, first by table and then through a real shell. The result is meant to stand
 * between single quotes that the caller adds; line feeds, carriage returns and NUL bytes are
 * dropped.
 */
#include "core/shell_escape.hpp"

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
      {"a\nb\rc", "abc"},
      {std::string("x\0y", 3), "xy"},
      {"$(rm -rf /) `id` \"q\" \\ *", "$(rm -rf /) `id` \"q\" \\ *"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_escape(c.in), c.out) << c.in;
}

// A real shell gets the value back as one literal word.
TEST(ShellEscape, ShellReadsValueLiterally) {
  const std::string value = "a b'c\"$HOME`id`;\\ *'";
  // Each inner quote closes the word, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string cmd = "printf '%s' '" + shell_escape(value) + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // An unbalanced quote would make the shell fail with a non-zero status.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, value);
}

}  // namespace
}  // namespace brindlex
