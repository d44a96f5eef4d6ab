/*
 * Pins how a flat YAML config becomes a list of form fields and how one edited value goes back
 * into the text. input_parse_config_fields reads the top-level keys with their comments,
 * input_format_value turns what the user typed into a YAML scalar, and input_set_yaml_value puts
 * that scalar on the key's line. The last step inserts its text as given, so a value has to be
 * formatted first. A value the form could not rewrite faithfully is marked read-only by the
 * parser.
 */
#include "input_editor/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brindlex::viewer;

namespace {

struct FieldCase {
  const char* name;
  std::string content;
  std::vector<InputConfigField> fields;
};

// One JSON line for each field, so a failed comparison prints readable text and also shows missing
// or extra fields.
std::string show(const std::vector<InputConfigField>& fields) {
  std::string out;
  for (const auto& f : fields) out += to_json(f).dump() + "\n";
  return out;
}

// The parameters are not in the order of the struct: type comes before is_file here, so that the
// rarer flags can be left to their defaults.
InputConfigField F(std::string key, std::string value, std::string type, bool is_file = false, bool required = false,
                   std::string description = "", bool read_only = false) {
  return {std::move(key), std::move(value), is_file, std::move(type), required, std::move(description), read_only};
}

}  // namespace

// A comment block describes the keys after it until a blank line, a line that is no field, or a
// new comment following a field. An indented line does not end it, so "kept" still reaches b. Rule
// lines such as "# ----" are left out of the description, while "(required)" stays in it and also
// sets the flag. An unquoted hash starts a comment even without a space before it: "a#b" gives the
// value "a" and the description "b".
TEST(InputFields, ParseTable) {
  // Only lower-case true is seen as a bool here; "True" and "yes" are strings, as is any quoted
  // number. "007" is an int, but a whole number of 21 digits is a float. A field counts as a file
  // by its key (R1, reads_2) or by a value under /input/, which is why "out" is one and "bamfile"
  // is not.
  const std::vector<FieldCase> cases = {
      {"inline comment", "threads: 8  # cores to use\n", {F("threads", "8", "int", false, false, "cores to use")}},
      {"comment block, rule line, required",
       "# Input reads (required)\n# ----\nr1: /input/a.fq\n",
       {F("r1", "/input/a.fq", "string", true, true, "Input reads (required)")}},
      {"block describes following keys", "# Paired reads\nr1: a.fq\nr2: b.fq\n",
       {F("r1", "a.fq", "string", true, false, "Paired reads"), F("r2", "b.fq", "string", true, false, "Paired reads")}},
      {"comment after a field starts a new block", "# A\na: 1\n# B\nb: 2\n",
       {F("a", "1", "int", false, false, "A"), F("b", "2", "int", false, false, "B")}},
      {"quoted hash", "name: \"a#b\" # label\nplain: a#b\n",
       {F("name", "a#b", "string", false, false, "label"), F("plain", "a", "string", false, false, "b")}},
      {"first colon splits", "start: 12:30\n", {F("start", "12:30", "string")}},
      {"not fields end the block", "# c\nsample name: x\nnocolon\n---\nk: v\n", {F("k", "v", "string")}},
      {"blank line clears, indented line does not", "# gone\n\na: 1\n# kept\n  nested: 1\nb: 2\n",
       {F("a", "1", "int"), F("b", "2", "int", false, false, "kept")}},
      {"types",
       "a: True\nb: yes\nc: true\nd: 007\ne: +5\nf: 1e3\ng: .5\nh: nan\ni: inf\nj: 123456789012345678901\nk: '5'\n"
       "l: \"5\"\nm: 1e400\n",
       {F("a", "True", "string"), F("b", "yes", "string"), F("c", "true", "bool"), F("d", "007", "int"),
        F("e", "+5", "int"), F("f", "1e3", "float"), F("g", ".5", "float"), F("h", "nan", "float"),
        F("i", "inf", "float"), F("j", "123456789012345678901", "float"), F("k", "5", "string"),
        F("l", "5", "string"), F("m", "1e400", "float")}},
      {"block and flow values are read-only",
       "samples:\n  - a\n  - b\nlist: [1, 2]\nmap: {a: 1}\ntext: |\n  x\nesc: \"a\\tb\"\nanchor: &x 1\n",
       {F("samples", "- a\n- b", "string", false, false, "", true), F("list", "[1, 2]", "string", false, false, "", true),
        F("map", "{a: 1}", "string", false, false, "", true), F("text", "|", "string", false, false, "", true),
        F("esc", "a\\tb", "string", false, false, "", true), F("anchor", "&x 1", "string", false, false, "", true)}},
      {"a block shows its lines, dedented: items at the margin, nested ones, blank lines inside",
       "tools:\n- x\n-\n  - y\n\nmore:\n    a: 1\n\n    b:\n      - c\n\n# next\nz: 1\nempty:\n",
       {F("tools", "- x\n-\n  - y", "string", false, false, "", true),
        F("more", "a: 1\n\nb:\n  - c", "string", false, false, "", true), F("z", "1", "int", false, false, "next"),
        F("empty", "", "string", false, false, "next", true)}},
      {"file keys", "R1: x\nsample_fastq: x\nreads_2: x\nreference_genome: x\nbamfile: x\nmyfa: x\nout: /input/z\n",
       {F("R1", "x", "string", true), F("sample_fastq", "x", "string", true), F("reads_2", "x", "string", true),
        F("reference_genome", "x", "string", true), F("bamfile", "x", "string"), F("myfa", "x", "string"),
        F("out", "/input/z", "string", true)}},
      {"CRLF and no final line feed", "# c\r\na: 1\r\nb: x", {F("a", "1", "int", false, false, "c"), F("b", "x", "string", false, false, "c")}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(input_parse_config_fields(c.content, {})), show(c.fields)) << c.name;
}

TEST(InputFields, AssistantDescriptionsNeverMakeRequired) {
  // The description of a is replaced by the assistant's "help", yet a stays required because the
  // file's own comment says so. For b the word stands only in the assistant's text and has no
  // effect.
  auto fields = input_parse_config_fields("a: 1  # Required\nb: 2\n", {{"a", "help"}, {"b", "required value"}});
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].description, "help");
  EXPECT_TRUE(fields[0].required);
  EXPECT_EQ(fields[1].description, "required value");
  EXPECT_FALSE(fields[1].required);
}

TEST(InputFields, FormatValue) {
  struct Case {
    const char* value;
    const char* type;
    const char* out;
  };
  // A value that does not fit its type is written as a quoted string instead of being refused:
  // "12.5" as an int, "yes" as a bool, or nothing at all. Numbers are trimmed. Control characters
  // and the line breaks U+0085 and U+2028 are escaped, so a value cannot run on into a new line of
  // the file.
  const Case cases[] = {
      {"12", "int", "12"},          {" 42 ", "int", "42"},        {"12.5", "int", "\"12.5\""},
      {"", "int", "\"\""},          {"12.5", "float", "12.5"},    {"yes", "bool", "\"yes\""},
      {"true", "bool", "true"},     {"x", "other", "\"x\""},      {"a\"b\\c", "string", "\"a\\\"b\\\\c\""},
      {"a\nb: 1", "string", "\"a\\nb: 1\""}, {"a\rb\tc\x01", "string", "\"a\\rb\\tc\\x01\""},
      {"x\xC2\x85y\xE2\x80\xA8z", "string", "\"x\\u0085y\\Lz\""},
  };
  for (const auto& c : cases) EXPECT_EQ(input_format_value(c.value, c.type), c.out) << c.value;
}

TEST(InputFields, SetValueKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;
    std::string value;
    std::string out;
  };
  // The first unindented line with exactly this key is changed; longer keys, indented lines,
  // comments and a later duplicate stay. The edited line keeps its inline comment and its line
  // ending, but "r1 : x" loses the space before the colon. A key that is not there is not added.
  const std::vector<Case> cases = {
      {"comment kept, final LF kept", "r1: old  # reads\nr2: b\n", "r1", "\"/input/a.fq\"",
       "r1: \"/input/a.fq\"  # reads\nr2: b\n"},
      {"space before colon", "r1 : x\n", "r1", "1", "r1: 1\n"},
      {"prefix key and indented key untouched", "r1_extra: x\n  r1: y\n# r1: z\nr1: w\nr1: again\n", "r1", "2",
       "r1_extra: x\n  r1: y\n# r1: z\nr1: 2\nr1: again\n"},
      {"CRLF survives", "a: 1\r\nb: 2\r\n", "b", "3", "a: 1\r\nb: 3\r\n"},
      {"no final LF", "a: 1\nb: 2", "b", "3", "a: 1\nb: 3"},
      {"missing key unchanged", "a: 1\r\n", "zz", "3", "a: 1\r\n"},
      {"multi-line value becomes one line", "a: 1\n", "a", input_dquote("x\ny: 2"), "a: \"x\\ny: 2\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_set_yaml_value(c.content, c.key, c.value), c.out) << c.name;
}

TEST(InputFields, WrittenBackReadsTheSame) {
  const std::string content = "# Sample\nname: old\nthreads: 4\n";
  // The quotes and the tab are there to force escapes in the written value, which the parser then
  // reports as read-only.
  std::string written = input_set_yaml_value(content, "name", input_format_value("it's \"new\"\tone", "string"));
  auto fields = input_parse_config_fields(written, {});
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].key, "name");
  EXPECT_TRUE(fields[0].read_only);  // escapes: shown, but never rewritten blindly
  // The next key is still found with its value, so the quotes inside the new name did not spill
  // over.
  EXPECT_EQ(fields[1].key, "threads");
  EXPECT_EQ(fields[1].value, "4");
}

TEST(InputFields, SplitInlineComment) {
  // The value is trimmed but keeps its quotes, and the hash inside them does not start the
  // comment.
  EXPECT_EQ(input_split_inline_comment("  \"a#b\"  # c "), std::make_pair(std::string("\"a#b\""), std::string("c")));
  // Text after the closing quote that is not a comment is dropped from both parts.
  EXPECT_EQ(input_split_inline_comment("\"a\" junk"), std::make_pair(std::string("\"a\""), std::string()));
  // Single quotes do not shield a hash here, so the value is split inside them.
  EXPECT_EQ(input_split_inline_comment("'a#b'"), std::make_pair(std::string("'a"), std::string("b'")));
  // A quote that is never closed leaves the text whole, with no comment.
  EXPECT_EQ(input_split_inline_comment("\"open"), std::make_pair(std::string("\"open"), std::string()));
}
