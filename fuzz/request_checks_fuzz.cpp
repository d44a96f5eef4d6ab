// The daemon's request checks on any Origin and Authorization values. The input is a token and a
// header value split at the first NUL byte (no NUL: the whole input is the value, the token
// fixed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/request_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view token = cut == std::string_view::npos ? "0123456789abcdef" : input.substr(0, cut);
  const std::string_view value = cut == std::string_view::npos ? input : input.substr(cut + 1);

  const bool counts = brindlex::header_value_counts(value);
  // An origin that is accepted is a header value that counts.
  if (brindlex::is_loopback_origin(value) && !counts) std::abort();
  const bool matches = brindlex::bearer_matches(value, token);
  if (matches && !value.starts_with("Bearer ")) std::abort();
  // The token itself, as a client sends it, always matches when it is a printable word.
  if (!token.empty() && token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                            std::string_view::npos) {
    if (!brindlex::bearer_matches("Bearer " + std::string(token), token)) std::abort();
  }
  (void)brindlex::bearer_matches(std::nullopt, token);
  return 0;
}
