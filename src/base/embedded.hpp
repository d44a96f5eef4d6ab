#pragma once
// Files built into the executable (pages, templates), looked up by their path in the source tree
// relative to the folder they were embedded from. Tables come from brindlex_embed in CMake.
#include <optional>
#include <span>
#include <string_view>

namespace brindlex {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};
using EmbeddedSet = std::span<const EmbeddedFile>;

// The bytes of the file at `path`, none when the set holds no such file.
std::optional<std::string_view> find_embedded(EmbeddedSet set, std::string_view path);

}  // namespace brindlex
