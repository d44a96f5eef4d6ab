#include "server/server_info.hpp"

#include <string>

#include "base/embedded.hpp"

namespace brindlex {
namespace embedded {
EmbeddedSet server_texts();
}

std::string_view server_instructions() {
  // Kept in instructions.txt; its final line feed is not part of the text.
  static const std::string text = [] {
    std::string_view file = find_embedded(embedded::server_texts(), "instructions.txt").value_or("");
    if (file.ends_with('\n')) file.remove_suffix(1);
    return std::string(file);
  }();
  return text;
}

mcp::ServerInfo server_info() { return {"brindlex", BRINDLEX_VERSION, std::string(server_instructions())}; }

}  // namespace brindlex
