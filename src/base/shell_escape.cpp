#include "base/shell_escape.hpp"

namespace brindlex {
namespace {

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

}  // namespace

UnquotableValue::UnquotableValue(std::string value)
    : std::invalid_argument("a value holding a line feed, carriage return or NUL cannot be quoted"),
      value_(std::move(value)) {}

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::string shell_escape(std::string_view text) {
  if (holds_line_break_or_nul(text)) throw UnquotableValue(std::string(text));
  return single_quotes_escaped(text);
}

std::string quote_command(std::string_view command) { return "'" + single_quotes_escaped(command) + "'"; }

}  // namespace brindlex
