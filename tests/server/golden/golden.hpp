#pragma once
// Expected files for the registration and command-line tests, with placeholders such as
// @BINARY@ filled in by the test.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/source_path.hpp"
#include "support/temp_home.hpp"

namespace brindlex::test {

inline std::filesystem::path golden_dir() { return source_path("tests/server/golden"); }

inline std::string golden(const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& fill = {}) {
  std::string text = read_file(golden_dir() / name);
  for (const auto& [key, value] : fill) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

}  // namespace brindlex::test
