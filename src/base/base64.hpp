#pragma once
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brindlex {

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict standard Base64 (padding required and canonical, no stray bits, no other characters);
// the error names the fault.
Result<std::string> base64_decode(std::string_view text);

// URL-safe Base64 without padding (RFC 4648 section 5).
std::string base64url_nopad(std::span<const unsigned char> bytes);

}  // namespace brindlex
