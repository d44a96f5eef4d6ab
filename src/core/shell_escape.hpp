#pragma once
#include <string>
#include <string_view>

namespace brindlex {

// Quotes a value to stand between two single quotes in a shell command line, where it reaches
// the command as one literal word: NUL, line feed and carriage return are dropped and each
// single quote becomes '\'' (quote, backslash, quote, quote).
std::string shell_escape(std::string_view text);

// The escaped value between its two single quotes: one literal word of a command line.
inline std::string shell_quote(std::string_view text) { return "'" + shell_escape(text) + "'"; }

}  // namespace brindlex
