#pragma once
// Files of the source tree (golden files, fixtures, stand-in scripts) as the tests find them:
// under BRINDLEX_SOURCE_DIR when it is set (ctest sets it), else under the tree this header
// was compiled from.
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace brindlex::test {

// `relative` ("tests/tools/golden") inside the source tree; the tree's root for "".
inline std::filesystem::path source_path(std::string_view relative = {}) {
  std::filesystem::path root;
  if (const char* src = std::getenv("BRINDLEX_SOURCE_DIR"); src != nullptr && *src != '\0')
    root = src;
  else
    root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return relative.empty() ? root : root / relative;
}

}  // namespace brindlex::test
