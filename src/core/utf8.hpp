#pragma once
#include <string_view>

namespace brindlex {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace brindlex
