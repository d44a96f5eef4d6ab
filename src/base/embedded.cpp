/*
 * Finds a file by exact path, scanning in order; the first match wins.
 */
#include "base/embedded.hpp"

namespace brindlex {

std::optional<std::string_view> find_embedded(EmbeddedSet set, std::string_view path) {
  for (const auto& f : set)
    if (f.path == path) return f.bytes;
  return std::nullopt;
}

}  // namespace brindlex
