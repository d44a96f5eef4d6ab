// The tool answer's text escaped straight into the message, against the JSON library's own writing.
#include "mcp/message.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.hpp"

namespace brindlex::mcp {
namespace {

// Every kind of byte, in every position of the 8-byte words the escaper reads: the same bytes as
// serialize() writes for the same message.
TEST(ToolResponseText, WritesWhatTheJsonWriterWrites) {
  const std::string pieces[] = {"a",  "\"", "\\", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'), "\x01",
                                "\x1F", "\x7F", "/",  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3",
                                "\xE0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x90\x80", "\x80", "\xFF",
                                "plain text of some length"};
  std::mt19937 rng(3);
  auto expect_same = [](const nlohmann::json& id, const std::string& text, bool is_error) {
    const nlohmann::ordered_json result = {
        {"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
    ASSERT_EQ(tool_response_text(id, text, is_error), serialize(make_response(id, result))) << text;
    // The same text escaped on its own first, its size once replaced counted.
    std::string escaped = "\"";
    ASSERT_EQ(append_json_escaped(escaped, text), utf8_lossy(text).size()) << text;
    escaped += '"';
    ASSERT_EQ(tool_response_around(id, escaped, is_error), serialize(make_response(id, result))) << text;
  };
  expect_same(7, "", false);
  expect_same("id \"x\"", "", true);
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 12, 'x');
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)] + std::string(rng() % 10, 'y');
    expect_same(round, text, round % 2 == 1);
  }
}

}  // namespace
}  // namespace brindlex::mcp
