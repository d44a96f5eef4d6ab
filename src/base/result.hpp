#pragma once
#include <expected>
#include <string>

namespace brindlex {

// Operations answer a value or a human-readable error text.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace brindlex
