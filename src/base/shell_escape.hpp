#pragma once
// The one quoting of values for remote command lines. A value becomes one single-quoted word
// whatever it holds, every character kept; a value holding a line feed, carriage return or NUL
// cannot be quoted (the outputs read back are split at line breaks, a NUL cannot pass at all), so
// quoting it throws UnquotableValue instead of handing the host another value. The MCP tool
// boundary turns that into the call's refusal.
#include <stdexcept>
#include <string>
#include <string_view>

namespace brindlex {

// Thrown by shell_escape and the quoting built on it for a value holding a line feed, carriage
// return or NUL; `value()` is the value as given.
class UnquotableValue : public std::invalid_argument {
 public:
  explicit UnquotableValue(std::string value);
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Whether `text` holds a line feed, carriage return or NUL character.
bool holds_line_break_or_nul(std::string_view text);

// The value to stand between two single quotes of a command line, where it reaches the command
// as one literal word: each single quote becomes '\'' (quote, backslash, quote, quote), every
// other byte stays. Throws UnquotableValue (see above). Callers quote with quote_word.
std::string shell_escape(std::string_view text);

// The escaped value between its two single quotes: one literal word of a command line. A word
// made of several values ("src:dst" of a bind mount) is quoted whole.
inline std::string quote_word(std::string_view text) { return "'" + shell_escape(text) + "'"; }

// A whole command line as one single-quoted word, for a shell that runs it (bash -c, sh -c):
// every byte kept, line feeds too, since a command may span lines. Only for command text whose
// values were quoted already, or for text that is written out whole (a file's content), never
// for a path or name.
std::string quote_command(std::string_view command);

}  // namespace brindlex
