#pragma once
#include <string>
#include <string_view>

namespace brindlex {

// Normalises the output of a remote command: trims Unicode white space at both ends, drops a
// JSON object written directly in front of a second one, and drops a leading
// {"success":true} marker. Pure; never fails.
std::string clean_content(std::string_view content);

// Removes characters with the Unicode White_Space property from both ends (UTF-8 text; invalid
// bytes are never treated as white space).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace brindlex
