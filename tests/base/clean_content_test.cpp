/*
 * Runs clean_content over one table of inputs and exact outputs. The rows cover three steps: white
 * space trimmed at both ends, a leading success marker dropped, and text that opens with a brace
 * cut at its first }{. No row depends on another.
 */
#include "base/clean_content.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

// The cut looks at raw characters, not at JSON structure: {a}{b}{c} loses {a} and keeps {b}{c},
// and a }{ inside a quoted value cuts there too. The marker is matched in a few exact spellings,
// so one space after the colon is accepted and two are not.
TEST(CleanContent, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"only white space", "  \n\n \t\r\n", ""},
      {"marker word", "  OK\n", "OK"},
      {"unicode white space", "\xC2\xA0\xE3\x80\x80 DIR\xE2\x80\xA8\xC2\x85", "DIR"},
      {"inner white space kept", "\n a \n b \n", "a \n b"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"three objects: only first split", "{a}{b}{c}", "{b}{c}"},
      {"no leading brace keeps }{", "x{a}{b}", "x{a}{b}"},
      {"object in front", "  {\"status\":1}{\"x\":2}\n", "{\"x\":2}"},
      {"marker, line feed, object", "{\"success\":true}\n{\"x\":1}", "{\"x\":1}"},
      {"marker directly before object", "{\"success\":true}{\"x\":1}", "{\"x\":1}"},
      {"marker alone", "{\"success\":true}", ""},
      {"marker alone with white space", "{\"success\": true}  \n", ""},
      {"marker one space", "{\"success\": true}\nrest", "rest"},
      {"marker two spaces", "{\"success\" : true} \n rest ", "rest"},
      {"marker then text keeps inner text", "{\"success\":true}hello world", "hello world"},
      {"two spaces after colon not a marker", "{\"success\":  true}\nrest", "{\"success\":  true}\nrest"},
      {"upper-case key not a marker", "{\"SUCCESS\":true}\nrest", "{\"SUCCESS\":true}\nrest"},
      {"false not a marker", "{\"success\":false}\nrest", "{\"success\":false}\nrest"},
      {"marker not at start", "word\n{\"success\":true}", "word\n{\"success\":true}"},
      {"}{ inside a string still cuts", "{\"a\":\"x}{y\"}", "{y\"}"},
      {"ordinary object", "\n{\"a\": {\"b\": 1}}\n", "{\"a\": {\"b\": 1}}"},
      {"invalid UTF-8 kept", "\xFF ok \xC2", "\xFF ok \xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_content(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace brindlex
