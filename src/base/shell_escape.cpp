/*
 * Quotes values and paths for a remote command line and turns printed operands back into the
 * caller's paths. A value without line breaks or NULs only has its single quotes rewritten;
 * otherwise it becomes a poisoned word, which each quoting function passes on unchanged however
 * deeply it is nested. unquotable_value later takes the original value out of such a word.
 * path_operand puts "./" before relative paths, and caller_form and caller_lines undo this in
 * output through one shared replacer.
 */
#include "base/shell_escape.hpp"

namespace brindlex {
namespace {

constexpr char kNul = '\0';

std::string single_quotes_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

// The length goes in front so that the value may itself hold colons, digits or NULs: "a\nb" gives
// NUL, "3:", then its three characters.
std::string poisoned(std::string_view value) {
  std::string out(1, kNul);
  out += std::to_string(value.size());
  out += ':';
  out += value;
  return out;
}

// The poisoned word that starts at `text[at]` (a NUL), or none.
std::optional<std::string_view> poisoned_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  std::size_t size = 0;
  const std::size_t digits_from = i;
  // Nineteen digits are the most that cannot overflow a 64-bit size: 9999999999999999999 is still
  // below 2^64.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits_from < 19)
    size = size * 10 + static_cast<std::size_t>(text[i++] - '0');
  if (i == digits_from || i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  // Compared by subtraction, since i + size could wrap around for a huge stated length.
  if (text.size() - i < size) return std::nullopt;
  return text.substr(at, i + size - at);
}

std::optional<std::string_view> first_poisoned_word(std::string_view text) {
  // A NUL without a valid length header is passed over and the search goes on at the next one.
  for (std::size_t at = text.find(kNul); at != std::string_view::npos; at = text.find(kNul, at + 1))
    if (auto word = poisoned_at(text, at)) return word;
  return std::nullopt;
}

}  // namespace

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::optional<std::string> unquotable_value(std::string_view text) {
  auto word = first_poisoned_word(text);
  if (!word) return std::nullopt;
  return std::string(word->substr(word->find(':') + 1));
}

std::string shell_escape(std::string_view text) {
  if (!holds_line_break_or_nul(text)) return single_quotes_escaped(text);
  // An existing poisoned word is returned alone, so that the value named in the end is the
  // innermost one and not the text built around it.
  if (auto word = first_poisoned_word(text)) return std::string(*word);
  return poisoned(text);
}

std::string path_operand(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::string(path);
  std::string relative = "./";
  relative += path;
  return relative;
}

std::string quote_path(std::string_view path) { return quote_word(path_operand(path)); }

namespace {

// `text` with the operand of a relative `path` turned back into `path` where it starts a line,
// or with `in_words` also where it starts a word.
std::string operand_replaced(std::string_view text, std::string_view path, bool in_words) {
  if (path.empty() || path.starts_with('/')) return std::string(text);
  const std::string operand = path_operand(path);
  // A word begins after a blank, a quote (GNU's ' and ‘ among them) or ":" and "=".
  auto starts_here = [&](std::size_t at) {
    if (at == 0 || text[at - 1] == '\n') return true;
    if (!in_words) return false;
    // The opening quote ‘ is three bytes in UTF-8, so it is compared whole; its last byte alone
    // also ends other characters.
    if (text.substr(0, at).ends_with("\xE2\x80\x98")) return true;
    return std::string_view(" \t\r'\"`(:=").find(text[at - 1]) != std::string_view::npos;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(operand); at != std::string_view::npos; at = text.find(operand, at + 1)) {
    // The search resumes one byte after each hit, so a hit can overlap the operand just replaced
    // and is skipped. Only the start is checked: for the path "dir", "./dir/file" becomes
    // "dir/file".
    if (at < from || !starts_here(at)) continue;
    out.append(text.substr(from, at - from));
    out.append(path);
    from = at + operand.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string caller_form(std::string_view text, std::string_view path) { return operand_replaced(text, path, true); }

std::string caller_lines(std::string_view text, std::string_view path) { return operand_replaced(text, path, false); }

std::string quote_command(std::string_view command) {
  if (command.find(kNul) != std::string_view::npos) {
    if (auto word = first_poisoned_word(command)) return std::string(*word);
    return poisoned(command);
  }
  return "'" + single_quotes_escaped(command) + "'";
}

}  // namespace brindlex
