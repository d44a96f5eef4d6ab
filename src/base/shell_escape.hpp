#pragma once
// The one quoting of values for remote command lines. A value becomes one single-quoted word
// whatever it holds, every character kept. A value holding a line feed, carriage return or NUL
// cannot be quoted (the outputs read back are split at line breaks, a NUL cannot pass at all):
// it becomes a poisoned word instead, one that no command line can carry because it starts with
// a NUL byte, followed by the value's length in decimal, ":" and the value. Quoting a text that
// holds a poisoned word gives that word unchanged, so it survives nested quoting, and the
// remote-command face (ssh/remote.hpp) refuses any command holding a NUL without running it,
// naming the value.
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

// Whether `text` holds a line feed, carriage return or NUL character.
bool holds_line_break_or_nul(std::string_view text);

// The value of the first poisoned word in `text` (see above); none when it holds none.
std::optional<std::string> unquotable_value(std::string_view text);

// The value to stand between two single quotes of a command line, where it reaches the command
// as one literal word: each single quote becomes '\'' (quote, backslash, quote, quote), every
// other byte stays. A value that cannot be quoted gives its poisoned word, a text holding one
// that word. Callers quote with quote_word.
std::string shell_escape(std::string_view text);

// The escaped value between its two single quotes: one literal word of a command line. A word
// made of several values ("src:dst" of a bind mount) is quoted whole.
inline std::string quote_word(std::string_view text) { return "'" + shell_escape(text) + "'"; }

// A caller's path as one word that no utility reads as an option: an absolute path as it is, a
// relative one behind "./" (so "-delete" becomes './-delete'). An empty path stays '' so that the
// utility reports it as it would. Every path from outside that becomes an operand goes through
// this; utilities that take "--" get it before their operands as well.
std::string quote_path(std::string_view path);

// The path quote_path quotes, unquoted: for a word that holds more than the path ("if=PATH").
std::string path_operand(std::string_view path);

// What a command printed about the operand path_operand(path) (a listing's lines, a complaint
// naming it), with that operand turned back into the caller's path wherever it begins a word, so
// that answers name the path as the caller gave it. A text about an absolute path is unchanged.
std::string caller_form(std::string_view text, std::string_view path);
// The same where the text is a listing, one path a line: only a line's start is the operand (a
// name may hold " ./x" itself).
std::string caller_lines(std::string_view text, std::string_view path);

// Whether `value` would be read as an option where it stands as an operand: it begins with "-".
inline bool option_like(std::string_view value) { return value.starts_with('-'); }

// A whole command line as one single-quoted word, for a shell that runs it (bash -c, sh -c):
// every byte kept, line feeds too, since a command may span lines; a command holding a poisoned
// word gives that word, one holding another NUL its own. Only for command text whose values were
// quoted already, or for text that is written out whole (a file's content), never for a path or
// name.
std::string quote_command(std::string_view command);

}  // namespace brindlex
