/*
 * Checks an editor that sets or removes one member inside a named object of a JSON text while
 * leaving the remaining bytes as they were. Each test is a table of whole texts run through the
 * editor, with results compared byte for byte, so spacing, escapes, key order and final newlines
 * all count. Setting is also checked by meaning, through a real parse, and by repeating it. Texts
 * the editor cannot handle must come back as an error, with the same message from both operations.
 */
#include "server/json_edit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex {
namespace {

using ojson = nlohmann::ordered_json;

// Ordered on purpose: plain nlohmann::json sorts its keys, which would write "args" before
// "command" and break the expected texts.
const ojson kEntry = {{"command", "/usr/bin/brindlex"}, {"args", ojson::array({"--mcp-server"})}};

// One table row: the label shown on failure, the full text given to the editor and the full text
// expected back.
struct Case {
  const char* name;
  std::string before;
  std::string after;
};

TEST(JsonEdit, SetKeepsEveryOtherByte) {
  const std::vector<Case> cases = {
      {"no servers yet: added at the end, in the file's indentation",
       "{\n  \"numStartups\": 4,\n  \"projects\": {\n    \"/w\": {\"allowedTools\": []}\n  },\n  \"userID\": \"\\u00e9\"\n}\n",
       "{\n  \"numStartups\": 4,\n  \"projects\": {\n    \"/w\": {\"allowedTools\": []}\n  },\n  \"userID\": \"\\u00e9\",\n"
       "  \"mcpServers\": {\n    \"brindlex\": {\n      \"command\": \"/usr/bin/brindlex\",\n      \"args\": [\n"
       "        \"--mcp-server\"\n      ]\n    }\n  }\n}\n"},
      {"other servers stay first, in their own order and spacing",
       "{\n    \"mcpServers\": {\n        \"zeta\": { \"command\" : \"z\" },\n        \"alpha\": {\"url\": \"http://a\"}\n    }\n}",
       "{\n    \"mcpServers\": {\n        \"zeta\": { \"command\" : \"z\" },\n        \"alpha\": {\"url\": \"http://a\"},\n"
       "        \"brindlex\": {\n            \"command\": \"/usr/bin/brindlex\",\n            \"args\": [\n"
       "                \"--mcp-server\"\n            ]\n        }\n    }\n}"},
      {"an earlier entry keeps its place",
       "{\"mcpServers\": {\n  \"a\": 1,\n  \"brindlex\": {\"command\": \"/old\"},\n  \"b\": 2\n}}",
       "{\"mcpServers\": {\n  \"a\": 1,\n  \"brindlex\": {\n    \"command\": \"/usr/bin/brindlex\",\n    \"args\": [\n"
       "      \"--mcp-server\"\n    ]\n  },\n  \"b\": 2\n}}"},
      {"a file on one line stays on one line",
       "{\"a\":1,\"mcpServers\":{\"x\":{}}}",
       "{\"a\":1,\"mcpServers\":{\"x\":{}, \"brindlex\": {\"command\":\"/usr/bin/brindlex\",\"args\":[\"--mcp-server\"]}}}"},
      {"an empty servers object is filled from the line it stands on",
       "{\n\t\"theme\": \"dark\",\n\t\"mcpServers\": {}\n}\n",
       "{\n\t\"theme\": \"dark\",\n\t\"mcpServers\": {\n\t\t\"brindlex\": {\n\t\t\t\"command\": \"/usr/bin/brindlex\",\n"
       "\t\t\t\"args\": [\n\t\t\t\t\"--mcp-server\"\n\t\t\t]\n\t\t}\n\t}\n}\n"},
      {"an empty file object", "{}",
       "{\n  \"mcpServers\": {\n    \"brindlex\": {\n      \"command\": \"/usr/bin/brindlex\",\n      \"args\": [\n"
       "        \"--mcp-server\"\n      ]\n    }\n  }\n}"},
      {"a second entry goes, the first is replaced; keys are compared decoded",
       "{\"mcp\\u0053ervers\": {\"brindlex\": 1, \"x\": \"}\\\"{\", \"brindle\\u0078\": 2}}",
       "{\"mcp\\u0053ervers\": {\"brindlex\": {\"command\":\"/usr/bin/brindlex\",\"args\":[\"--mcp-server\"]}, \"x\": \"}\\\"{\"}}"},
  };
  for (const Case& c : cases) {
    auto out = json_edit::set_member(c.before, "mcpServers", "brindlex", kEntry);
    // Stops here on failure, because the result is dereferenced next.
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.after) << c.name;
    // Whatever the layout, the document means the old one with the entry set.
    const nlohmann::json old = nlohmann::json::parse(c.before);
    nlohmann::json got = nlohmann::json::parse(*out);
    // Both sides are plain json here, so this compares content without regard to key order.
    EXPECT_EQ(got["mcpServers"]["brindlex"], nlohmann::json(kEntry)) << c.name;
    got["mcpServers"].erase("brindlex");
    // Takes the entry out of both documents, so that what is left must be equal. A parsed object
    // holds one value per key, so a single erase also covers the row with two entries. Where the
    // old text had no "mcpServers", an empty object is added to match the one left over in the new
    // text.
    nlohmann::json rest = old;
    if (rest.contains("mcpServers")) rest["mcpServers"].erase("brindlex");
    else rest["mcpServers"] = nlohmann::json::object();
    EXPECT_EQ(got, rest) << c.name;
    // Setting it again changes nothing.
    auto again = json_edit::set_member(*out, "mcpServers", "brindlex", kEntry);
    ASSERT_TRUE(again);
    // A repeated registration must not reformat the entry or add another.
    EXPECT_EQ(*again, *out) << c.name;
  }
}

// A removed member takes one comma with it: the one after it if it comes first, the one before it
// if it comes last. So {"brindlex": 1, "y": 2, "brindlex": 3} becomes {"y": 2}. A "brindlex" at
// the top level is no target, and having nothing to remove is a success that returns the input
// unchanged, outer blanks included.
TEST(JsonEdit, RemoveTakesOneSeparatorAndKeepsTheRest) {
  const std::vector<Case> cases = {
      {"first of several", "{\"mcpServers\": {\n  \"brindlex\": {\"a\": [1, {}]},\n  \"x\": 1\n}, \"k\": 0}",
       "{\"mcpServers\": {\n  \"x\": 1\n}, \"k\": 0}"},
      {"last of several", "{\"mcpServers\": {\n  \"x\": 1,\n  \"brindlex\": {}\n}\n}", "{\"mcpServers\": {\n  \"x\": 1\n}\n}"},
      {"the only one leaves an empty object", "{\n  \"mcpServers\": {\n    \"brindlex\": {}\n  },\n  \"z\": 1\n}",
       "{\n  \"mcpServers\": {},\n  \"z\": 1\n}"},
      {"every copy of it", "{\"mcpServers\": {\"brindlex\": 1, \"y\": 2, \"brindlex\": 3}}", "{\"mcpServers\": {\"y\": 2}}"},
      {"absent: unchanged", "{\"mcpServers\": {\"y\": 2}, \"brindlex\": 1}", "{\"mcpServers\": {\"y\": 2}, \"brindlex\": 1}"},
      {"no servers: unchanged", "  {\"a\": \"mcpServers\"}  ", "  {\"a\": \"mcpServers\"}  "},
  };
  for (const Case& c : cases) {
    auto out = json_edit::remove_member(c.before, "mcpServers", "brindlex");
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.after) << c.name;
  }
}

// Two "mcpServers" objects are refused, whereas a doubled entry inside a single one is handled by
// the tests above.
TEST(JsonEdit, RefusesWhatItCannotEditSafely) {
  // An empty message means that some error is required but its wording is left open, as for the
  // text that breaks off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "the top level is not a JSON object"},
      {"{\"mcpServers\": []}", "\"mcpServers\" is not an object"},
      {"{\"mcpServers\": {}, \"mcpServers\": {}}", "\"mcpServers\" is there more than once"},
      {"{\"mcpServers\": ", ""},
  };
  for (const auto& [text, message] : cases) {
    auto set = json_edit::set_member(text, "mcpServers", "brindlex", kEntry);
    auto removed = json_edit::remove_member(text, "mcpServers", "brindlex");
    // Both results must be failures before their error is read below.
    ASSERT_FALSE(set) << text;
    ASSERT_FALSE(removed) << text;
    if (!message.empty()) {
      EXPECT_EQ(set.error(), message);
      EXPECT_EQ(removed.error(), message);
    }
  }
}

}  // namespace
}  // namespace brindlex
