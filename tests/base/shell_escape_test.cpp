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

// No character is ever dropped: a value holding a line break or NUL cannot be quoted at all. It
// becomes a poisoned word that holds a NUL (no command line can carry one) and the value as given,
// and that word survives every further quoting, so the value can be named wherever it ends up.
TEST(ShellEscape, LineBreaksAndNulCannotBeQuoted) {
  for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("x\0y", 3),
                                  std::string("crafted\n"), std::string("\r\n"), std::string("it's\n'$(id)'")}) {
    EXPECT_TRUE(holds_line_break_or_nul(value));
    const std::string word = quote_word(value);
    EXPECT_NE(word.find('\0'), std::string::npos) << value;
    EXPECT_EQ(unquotable_value(word), value);
    // Built into a command, quoted again for a nested shell, and again: still the same value.
    const std::string command = "cat -- " + word + " && echo " + quote_word("fine");
    const std::string nested = "sh -c " + quote_command("cd /tmp && " + command);
    const std::string twice = "bash -c " + quote_command(nested) + " 2>&1";
    for (const std::string& text : {command, nested, twice, shell_escape(command), quote_word(nested)}) {
      EXPECT_NE(text.find('\0'), std::string::npos) << value;
      EXPECT_EQ(unquotable_value(text), value);
    }
  }
  EXPECT_FALSE(holds_line_break_or_nul("tab\tand é"));
  EXPECT_EQ(shell_escape("tab\tand é"), "tab\tand é");
  EXPECT_EQ(unquotable_value("plain 'words' \n\r"), std::nullopt);
  // A NUL that no value brought (a whole text quoted for a nested shell) is poisoned there.
  EXPECT_EQ(unquotable_value(quote_command(std::string("printf a\0b", 10))), std::string("printf a\0b", 10));
}

// A whole command for a nested shell keeps its lines.
TEST(ShellEscape, CommandKeepsItsLines) {
  EXPECT_EQ(quote_command("x=1\necho 'a'"), "'x=1\necho '\\''a'\\'''");
}

// A path from outside is never an option: relative ones go behind "./", absolute ones stay.
TEST(ShellEscape, PathIsNeverAnOption) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"-delete", "'./-delete'"}, {"-", "'./-'"},           {"--help", "'./--help'"},
      {"dir/-rf", "'./dir/-rf'"}, {"/abs/-x", "'/abs/-x'"}, {"", "''"},
      {"it's", "'./it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_path(c.in), c.out) << c.in;
  EXPECT_TRUE(option_like("-rf"));
  EXPECT_FALSE(option_like("alpine:3"));
}

// What a utility printed of a relative operand names the caller's path again, at a word's start
// only; a text about an absolute path is left alone.
TEST(ShellEscape, CallerFormUndoesTheOperandPrefix) {
  struct Case {
    std::string text, path, out;
  } cases[] = {
      {"./-d/a\n./-d/b/c\n2\n", "-d", "-d/a\n-d/b/c\n2\n"},
      {"find: './-d': No such file", "-d", "find: '-d': No such file"},
      {"find: \xE2\x80\x98./-d\xE2\x80\x99: No such file", "-d", "find: \xE2\x80\x98-d\xE2\x80\x99: No such file"},
      {"base64: ./x: Is a directory", "x", "base64: x: Is a directory"},
      {"././x/f", "./x", "./x/f"},
      {"a./x b/./x", "x", "a./x b/./x"},
      {"/abs/./x", "/abs/./x", "/abs/./x"},
      {"./x", "", "./x"},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_form(c.text, c.path), c.out) << c.text;
  // In a listing a name may hold the operand itself: only a line's start is it.
  EXPECT_EQ(caller_lines("./x/a ./x\n./x/'./x\n", "x"), "x/a ./x\nx/'./x\n");
  EXPECT_EQ(path_operand("-d"), "./-d");
  EXPECT_EQ(path_operand("/-d"), "/-d");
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
