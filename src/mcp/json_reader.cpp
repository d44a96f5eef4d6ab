/*
 * Parses one JSON text by recursive descent into a library value tree. The read functions share
 * one cursor: they start on the first character of their construct and, on success, leave it just
 * past the end. A failure gives up the whole parse, so neither the cursor nor a half-filled value
 * is restored. Containers recurse through read_value and draw on a shared depth budget, which
 * bounds the recursion.
 */
#include "mcp/json_reader.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace brindlex::mcp {
namespace {

using nlohmann::json;

class Reader {
 public:
  // The text is viewed, not copied, so it must outlive the reader.
  Reader(std::string_view text, int max_depth) : s_(text), depth_left_(max_depth) {}

  std::optional<json> whole() {
    json value;
    skip_space();
    if (!read_value(value)) return std::nullopt;
    skip_space();
    // Anything left after the value refuses the text: "1 2" stops on the 2.
    if (i_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool read_value(json& out) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return read_object(out);
      case '[': return read_array(out);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return read_number(out);
    }
  }

  bool read_object(json& out) {
    // With a limit of 2, "[[1]]" passes, while a third open bracket takes the budget to -1 and
    // fails. Closing gives the level back, so siblings do not add up.
    if (--depth_left_ < 0) return false;
    ++i_;
    out = json::object();
    skip_space();
    // The empty object is settled before the loop, which insists on a key and so refuses a comma
    // before the closing brace.
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, ++depth_left_, true;
    for (;;) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skip_space();
      json value;
      if (!read_value(value)) return false;
      out[std::move(key)] = std::move(value);  // a later duplicate replaces the earlier one
      skip_space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') return ++i_, ++depth_left_, true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool read_array(json& out) {
    if (--depth_left_ < 0) return false;
    ++i_;
    out = json::array();
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, ++depth_left_, true;
    for (;;) {
      skip_space();
      json value;
      // A value is required after a comma: in "[1,]" the ']' goes to read_number, which finds no
      // digit.
      if (!read_value(value)) return false;
      out.push_back(std::move(value));
      skip_space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') return ++i_, ++depth_left_, true;
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  // The number's extent by the JSON grammar; its value as the library reads it (integer,
  // unsigned or floating, refused on overflow).
  bool read_number(json& out) {
    const std::size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return false;
    // A leading zero ends the integer part: "01" stops after the 0, and the leftover 1 makes the
    // caller refuse the text.
    if (s_[i_] == '0') ++i_;
    else while (digit()) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    out = json::parse(token.begin(), token.end(), nullptr, /*allow_exceptions=*/false);
    // The non-throwing parse reports failure, such as the overflow of 1e999, as a discarded value.
    return !out.is_discarded();
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& value) {
    if (i_ + 4 > s_.size()) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // A string from its opening quote: runs without escapes copied whole; control characters,
  // ill-formed UTF-8, bad escapes and lone surrogates refused, as the library refuses them.
  bool read_string(std::string& out) {
    ++i_;
    // Start of the bytes not yet copied to out; plain and valid multi-byte characters just move
    // the cursor on.
    std::size_t run = i_;
    for (;;) {
      // Skips eight plain bytes at a time. A word with a special byte, or a tail under eight
      // bytes, is stepped through below, and words are tried again after a step.
      for (std::uint64_t word; i_ + 8 <= s_.size(); i_ += 8) {
        std::memcpy(&word, s_.data() + i_, 8);
        if (json_word_needs_care(word)) break;
      }
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        bool valid = false;
        i_ += utf8_sequence_at(s_, i_, valid);
        if (!valid) return false;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      out.append(s_.substr(run, i_ - run));
      if (++i_ >= s_.size()) return false;
      const char letter = s_[i_++];
      // Taken before the table, which gives 0 for 'u'. There 0 can mean "no escape" because no
      // one-letter escape stands for a NUL byte.
      if (letter == 'u') {
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!literal("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
      } else if (const char byte = json_escaped_byte(static_cast<unsigned char>(letter)); byte != 0) {
        out += byte;
      } else {
        return false;
      }
      run = i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_;  // arrays and objects that may still open inside the current one
};

}  // namespace

std::optional<json> read_json(std::string_view text, int max_depth) { return Reader(text, max_depth).whole(); }

}  // namespace brindlex::mcp
