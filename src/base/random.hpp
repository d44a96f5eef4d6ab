#pragma once
// The one source of random words: OpenSSL's OS-seeded generator. Where it fails there is no safe
// stand-in (a guessable token or marker is worse than none), so the process ends with a message.
#include <cstddef>
#include <span>
#include <string>

namespace brindlex {

// Fills `out` with random bytes.
void random_bytes(std::span<unsigned char> out);

// `bytes` random bytes as lower-case hex digits (twice as many characters).
std::string random_hex(std::size_t bytes);

// `bytes` random bytes as unpadded base64url (A-Z a-z 0-9 - _).
std::string random_base64url(std::size_t bytes);

// 32 random bytes as unpadded base64url (43 characters): a secret to hand out.
std::string random_token();

}  // namespace brindlex
