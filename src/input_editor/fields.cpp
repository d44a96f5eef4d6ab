/*
 * Reads and edits config.yaml line by line instead of through a YAML parser, so comments, order
 * and line ends survive a save. input_parse_config_fields makes a form field of each top-level
 * "key: value" line and marks those too complex for one plain line as read-only. For a save,
 * input_format_value turns a form text into YAML and input_set_yaml_value puts it in place of the
 * old value. Parsing and editing share split_lines, is_indented and input_split_inline_comment, so
 * a change to one of these affects both directions. The functions keep no state between calls.
 */
#include "input_editor/fields.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "base/clean_content.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace brindlex::viewer {
namespace {

// Both views point into the split content, which must outlive them. Text and end of the lines,
// joined in order, give back the content byte for byte.
struct Line {
  std::string_view text;  // without its line end
  std::string_view end;   // "\n", "\r\n" or "" (last line without a line feed)
};

// "a\r\nb" gives "a" with "\r\n" and "b" with no end. Content ending in a line feed yields no
// extra empty line, and empty content yields none.
std::vector<Line> split_lines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto lf = content.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({content.substr(start), {}});
      break;
    }
    std::size_t end = lf;
    // The bound keeps an empty line from looking at the byte before its own start.
    if (end > start && content[end - 1] == '\r') --end;
    lines.push_back({content.substr(start, end - start), content.substr(end, lf + 1 - end)});
    start = lf + 1;
  }
  return lines;
}

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

// Finds the offset from the trimmed view, which points into s, so trailing white space is kept. A
// blank text gives a view without a data pointer, which is why is_indented tests for blank before
// comparing pointers.
std::string_view trim_start(std::string_view s) {
  std::string_view t = trim_unicode_space(s);
  if (t.empty()) return {};
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Indented: the first character is white space (nested mapping, list item, continuation).
bool is_indented(std::string_view s) { return !s.empty() && !is_blank(s) && trim_start(s).data() != s.data(); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Removes each q at either end, paired or not; a lone quote character gives an empty text.
std::string_view strip_quotes(std::string_view v, char q) {
  while (!v.empty() && v.front() == q) v.remove_prefix(1);
  while (!v.empty() && v.back() == q) v.remove_suffix(1);
  return v;
}

// Expects the value with its quotes still on, so that "5" in quotes stays a string. Integers are
// tried before floats because the float test accepts "12" too.
std::string detect_type(std::string_view v) {
  if (v.empty() || v.front() == '"' || v.front() == '\'') return "string";
  if (v == "true" || v == "false") return "bool";
  if (is_integer_text(v)) return "int";
  if (is_float_text(v)) return "float";
  return "string";
}

// Matches a name alone, behind a final "_" or before a first one, ignoring ASCII case: "sample_r1"
// and "reference_path" match, while "far" does not, as "fa" is followed by a letter.
bool is_file_key(std::string_view key) {
  static constexpr std::array<std::string_view, 11> names = {"r1",     "r2",        "reads", "input",
                                                              "fastq",  "fq",        "reference", "genome",
                                                              "fasta",  "fa",        "bam"};
  const std::string k = ascii_lower(key);
  for (auto n : names) {
    if (k == n) return true;
    if (k.size() > n.size() && k.ends_with(n) && k[k.size() - n.size() - 1] == '_') return true;
    if (k.size() > n.size() && k.starts_with(n) && k[n.size()] == '_') return true;
  }
  return false;
}

// A value the form cannot offer as one plain line without risk of changing what it means.
bool is_structured(std::string_view v, bool next_indented) {
  // An empty value either heads a block or has nothing to edit in place, and an indented line
  // below means the value may continue there.
  if (v.empty() || next_indented) return true;
  // In YAML these characters open flow collections, block texts, anchors, aliases, tags or
  // directives, or are reserved, so the value is not plain text.
  switch (v.front()) {
    case '[': case '{': case '|': case '>': case '&': case '*': case '!': case '%': case '@': case '`':
      return true;
    case '"':
      // escapes, or a quoted text that does not close on this line
      return v.find('\\') != std::string_view::npos || v.size() < 2 || v.back() != '"';
    case '\'':
      // A quote inside, as in 'it''s', is YAML's doubled escape, which stripping the outer quotes
      // would not undo. The size test catches a lone quote, whose first and last character are the
      // same.
      return v.size() < 2 || v.back() != '\'' || v.substr(1, v.size() - 2).find('\'') != std::string_view::npos;
    default:
      return false;
  }
}

}  // namespace

// Digits alone are not enough, as the number must fit 64 signed bits: "9223372036854775808" is
// refused here, and detect_type then calls it a float. An empty text fails the digit test, so
// v.front() is not reached for it.
bool is_integer_text(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return false;
  // Range check on the signed text (from_chars takes "-" but not "+").
  std::string_view signed_text = v.front() == '+' ? v.substr(1) : v;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
  return ec == std::errc() && end == signed_text.data() + signed_text.size();
}

// Digits may stand on either side of the point, so "5." and ".5" pass but "." does not; an
// exponent needs a digit, so "1e" fails.
bool is_float_text(std::string_view v) {
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
  const std::string lower = ascii_lower(v);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover text refuses the value, as in "1.5x".
  return i == v.size();
}

constexpr json_record::Field<InputConfigField> kConfigFieldFields[] = {
    json_record::field<&InputConfigField::key>("key"),
    json_record::field<&InputConfigField::value>("value"),
    json_record::field<&InputConfigField::is_file>("is_file"),
    json_record::field<&InputConfigField::type>("type"),
    json_record::field<&InputConfigField::required>("required"),
    json_record::field<&InputConfigField::description>("description"),
    json_record::field<&InputConfigField::read_only>("read_only"),
};

nlohmann::json to_json(const InputConfigField& f) {
  return json_record::to_plain(json_record::write_record<InputConfigField>(f, kConfigFieldFields));
}

std::pair<std::string, std::string> input_split_inline_comment(std::string_view text) {
  text = trim(text);
  // A leading double-quoted text is taken whole, so a "#" inside it does not start a comment:
  // "a#b" # note gives the quoted text and "note". Without a closing quote the plain rule below
  // applies.
  if (text.starts_with('"')) {
    auto close = text.find('"', 1);
    if (close != std::string_view::npos) {
      std::string value(text.substr(0, close + 1));
      std::string_view rest = trim_start(text.substr(close + 1));
      std::string comment = rest.starts_with('#') ? std::string(trim(rest.substr(1))) : std::string();
      return {std::move(value), std::move(comment)};
    }
  }
  auto hash = text.find('#');
  if (hash != std::string_view::npos)
    return {std::string(trim(text.substr(0, hash))), std::string(trim(text.substr(hash + 1)))};
  return {std::string(text), {}};
}

// The lines of the block below line `from`: the indented ones and the "- " items a sequence may
// start at the margin, up to the next top-level line, trailing blank lines left out, dedented by
// their common indent.
std::string block_text(const std::vector<Line>& lines, std::size_t from) {
  std::vector<std::string_view> taken;
  for (std::size_t k = from; k < lines.size(); ++k) {
    std::string_view t = lines[k].text;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    const bool item = t == "-" || t.starts_with("- ");
    if (!is_blank(t) && !is_indented(t) && !item) break;
    taken.push_back(t);
  }
  while (!taken.empty() && is_blank(taken.back())) taken.pop_back();
  // Blank lines are left out of the minimum, or an empty one would bring it to 0. With trailing
  // blanks gone, a non-empty list ends in a line with text, so the indent is set before it is
  // used. Lines indented by 2 and 4 come out at 0 and 2.
  std::size_t indent = std::string_view::npos;
  for (auto t : taken)
    if (!is_blank(t)) indent = std::min(indent, t.size() - trim_start(t).size());
  std::string out;
  for (auto t : taken) {
    if (!out.empty()) out += '\n';
    if (!is_blank(t)) out += t.substr(indent);
  }
  return out;
}

std::vector<InputConfigField> input_parse_config_fields(std::string_view content,
                                                        const std::map<std::string, std::string>& descriptions) {
  std::vector<InputConfigField> fields;
  // Comment lines gathered for the fields that follow. They stay after a field, so keys directly
  // below one another share the comment above them; a blank line or a line that is no field clears
  // them.
  std::vector<std::string> block;
  bool after_field = false;
  const auto lines = split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    if (is_blank(line)) {
      block.clear();
      after_field = false;
      continue;
    }
    if (is_indented(line)) continue;
    if (line.starts_with('#')) {
      // A comment right below a field starts a new description and does not extend the one that
      // field used.
      if (after_field) block.clear();
      std::string_view rest = line;
      while (rest.starts_with('#')) rest.remove_prefix(1);
      rest = trim(rest);
      // Ruler lines made of "-" and "=" add no text to the description.
      if (rest.find_first_not_of("-=") != std::string_view::npos) block.emplace_back(rest);
      after_field = false;
      continue;
    }
    auto colon = line.find(':');
    std::string_view key = colon == std::string_view::npos ? std::string_view() : trim(line.substr(0, colon));
    // A line without a colon, or with a space inside the part before it, is not offered as a
    // field.
    if (key.empty() || key.find(' ') != std::string_view::npos) {
      block.clear();
      after_field = false;
      continue;
    }
    // Cuts at the first colon, so "time: 10:30" has the value 10:30.
    auto [value_text, inline_comment] = input_split_inline_comment(trim(line.substr(colon + 1)));
    std::string_view v = trim(value_text);

    InputConfigField f;
    f.key = std::string(key);
    // Must see the quotes, so it works on v and not on the stripped value stored next.
    f.type = detect_type(v);
    f.value = std::string(strip_quotes(strip_quotes(v, '"'), '\''));
    // The value counts as well as the key: a path under /input/, the form a save writes, marks a
    // file whatever the key is called.
    f.is_file = is_file_key(key) || trim(f.value).starts_with("/input/");
    std::string description;
    for (const auto& c : block) description += (description.empty() ? "" : " ") + c;
    if (!inline_comment.empty()) description = description.empty() ? inline_comment : description + " " + inline_comment;
    // Tested before the given descriptions replace the text, so the flag depends on the comments
    // in the file alone.
    f.required = ascii_lower(description).find("required") != std::string::npos;
    if (auto d = descriptions.find(f.key); d != descriptions.end()) description = d->second;
    f.description = std::move(description);
    // The next non-blank line decides whether this key heads an indented block.
    bool next_indented = false;
    // Looks past blank lines. A comment or "- " item at the margin counts as not indented; an
    // empty value before such an item is read-only anyway.
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (is_blank(lines[k].text)) continue;
      next_indented = is_indented(lines[k].text);
      break;
    }
    f.read_only = is_structured(v, next_indented);
    // A key heading a block (a list, a mapping) shows the block's lines, so its entries are seen.
    if (v.empty()) f.value = block_text(lines, i + 1);
    fields.push_back(std::move(f));
    after_field = true;
  }
  return fields;
}

// The type is a claim that the text must bear out: "12" as int is written bare, while "12a" as int
// becomes a quoted string.
std::string input_format_value(std::string_view value, std::string_view type) {
  std::string_view v = trim(value);
  if (type == "int" && is_integer_text(v)) return std::string(v);
  if (type == "float" && is_float_text(v)) return std::string(v);
  if (type == "bool" && (v == "true" || v == "false")) return std::string(v);
  return input_dquote(v);
}

std::string input_dquote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as their values where plain char is signed.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // C1 controls, NEL among them
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\L" : "\\P";  // line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The value is inserted as it stands, so the caller must pass finished YAML text. With the value
// 8, the line "threads: 4 # cores" becomes "threads: 8  # cores". Without a matching line the
// content comes back unchanged.
std::string input_set_yaml_value(std::string_view content, std::string_view key, std::string_view value_text) {
  std::string out;
  out.reserve(content.size() + value_text.size() + 16);
  bool replaced = false;
  for (const auto& line : split_lines(content)) {
    std::string_view t = line.text;
    // Only the first top-level match is replaced. Requiring a colon after the key keeps "r1" from
    // matching "r10: x", while "r1 : x" still matches.
    if (!replaced && !key.empty() && !is_indented(t) && t.starts_with(key) &&
        trim_start(t.substr(key.size())).starts_with(':')) {
      auto colon = t.find(':', key.size());
      auto [old_value, comment] = input_split_inline_comment(t.substr(colon + 1));
      out += fmt::format("{}: {}{}", key, value_text, comment.empty() ? "" : fmt::format("  # {}", comment));
      replaced = true;
    } else {
      out += t;
    }
    out += line.end;
  }
  return out;
}

}  // namespace brindlex::viewer
