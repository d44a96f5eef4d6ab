#pragma once
// Placing a symbolic link on the analysis machine without destroying what the user has there:
// an existing link at the place is replaced (never followed into the directory it points at);
// a regular file, a directory or anything else is left alone and the link refused, naming it.
// Shared by the input tools and the input editor's save.
#include <string>
#include <string_view>

namespace brindlex {

// The exit status of both commands below when something other than a link stands at `link`;
// they then print what it is ("a regular file", "a directory" or "not a symbolic link").
inline constexpr int kLinkRefusedStatus = 3;

// Exits kLinkRefusedStatus when `link` holds something other than a symbolic link, else 0;
// changes nothing. Values are quoted with quote_word (and so refused when unquotable).
std::string link_check_command(std::string_view link);

// The check above, then the link `link` -> `source` made or an existing link replaced.
std::string link_command(std::string_view source, std::string_view link);

// "Refused: '{link}' already exists and is {kind}; only an existing symbolic link is replaced.
// Remove it or choose another name first."
std::string link_refusal(std::string_view link, std::string_view kind);

}  // namespace brindlex
