// The message reader against the JSON library's own parser: the same texts taken, the same values.
#include "mcp/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace brindlex::mcp {
namespace {

using nlohmann::json;

// Equal values of equal types all the way down (the library's == takes 1 and 1.0 for equal).
bool same(const json& a, const json& b) {
  // The library keeps signed, unsigned and floating numbers as separate types, so a reader that
  // took 1 as signed where the library took it as unsigned fails here.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Objects hold their keys sorted, so stepping both iterators together pairs equal keys. The
    // size check above keeps y from running past its end.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(*x, *y)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!same(a[k], b[k])) return false;
    return true;
  }
  return a == b;
}

// A discarded value is how the library reports refused text when exceptions are off. A failed
// ASSERT leaves only this function, so the caller's loop goes on with the next text.
void expect_as_library(const std::string& text) {
  const json want = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto got = read_json(text, 128);
  ASSERT_EQ(got.has_value(), !want.is_discarded()) << "[" << text << "]";
  if (got) ASSERT_TRUE(same(*got, want)) << "[" << text << "] read as " << got->dump();
}

TEST(JsonReader, TakesWhatTheLibraryTakesAndReadsTheSame) {
  // Integers change type at the limits: 9223372036854775807 still fits 64 signed bits,
  // 9223372036854775808 is kept as unsigned, and 18446744073709551616 no longer fits either and
  // becomes a double.
  const std::string fixed[] = {
      "", " ", "null", "true", "false", "tru", "nul", "0", "-0", "-0.0", "01", "1.", ".5", "+1", "-", "1e", "1e+",
      "1E-2", "1.5e300", "1e400", "-1e400", "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "[]", "[1,]", "[,1]", "{}", "{,}",
      R"({"a":1,"a":2})", R"({"a":1,})", R"({"a" 1})", R"({1:2})", "[1 2]", "\"\"", "\"a", "\"\\u0000\"",
      "\"\\uD83D\\uDE00\"", "\"\\uD83D\"", "\"\\uDE00\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\u00e9\\u00E9\"",
      "\"\\x\"", "\"\\'\"", "\"\\/\"", "\"\t\"", "\"\x7F\"", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", " \t\r\n[1] \n", "\f1", "\v1", "[1]x", "[1] [2]", "\"abcdefgh\\\"ijklmnop\"",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"content":"line\nline\n"}}})",
  };
  for (const auto& text : fixed) expect_as_library(text);

  // Nesting up to the bound is read, one level more is refused.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    // With the bound 3, [[[1]]] is read and [[[[1]]]] is refused: the number inside does not count
    // as a level.
    std::string deep = "1";
    for (int level = 0; level < 3; ++level) deep = open + deep + close;
    EXPECT_TRUE(read_json(deep, 3).has_value()) << deep;
    EXPECT_FALSE(read_json(open + deep + close, 3).has_value()) << deep;
  }

  // Library-written texts of random values, each also with one byte changed, dropped or added.
  const std::string bytes = "{}[],:\"\\ \t\n0123456789-+.eEtrufalsn/bu\xC3\xA9\x80\xFF\x01xyzDd";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::function<json(int)> value = [&](int depth) -> json {
    // Below depth 3 only the five scalar cases can be drawn, which ends the recursion: at most
    // four containers nest, far under the bound of 128.
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng()) - (1 << 30);
      case 3: return static_cast<double>(rng()) / 7.0;
      case 4: {
        std::string s;
        for (int n = static_cast<int>(rng() % 20); n > 0; --n) {
          // The zero byte needs the counted constructor, since a literal "\0" would convert to an
          // empty string.
          const std::string pieces[] = {"a", "\"", "\\", "\n", std::string(1, '\0'), "\x1F", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                        "plain text", "/"};
          s += pieces[rng() % std::size(pieces)];
        }
        return s;
      }
      case 5: {
        json a = json::array();
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // Only k0 to k4 exist, so a repeated key overwrites the earlier member and the object may
        // end up smaller than n.
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) o["k" + std::to_string(rng() % 5)] = value(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string text = value(0).dump(rng() % 3 == 0 ? 1 : -1);
    expect_as_library(text);
    std::string changed = text;
    // The position may equal the size, which is valid for the insertion; the other two cases check
    // for it and leave the text as it was.
    const std::size_t at = rng() % (changed.size() + 1);
    switch (rng() % 3) {
      case 0: if (at < changed.size()) changed[at] = bytes[rng() % bytes.size()]; break;
      case 1: if (at < changed.size()) changed.erase(at, 1); break;
      default: changed.insert(at, 1, bytes[rng() % bytes.size()]);
    }
    // The library's parser passes over a leading UTF-8 byte order mark, so a text that begins with
    // one is not compared.
    if (!changed.starts_with("\xEF\xBB\xBF")) expect_as_library(changed);
  }
}

}  // namespace
}  // namespace brindlex::mcp
