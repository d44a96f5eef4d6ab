/*
 * Loads a JSON table from tests/golden by its bare name, reading the whole file before parsing;
 * the tool names use the same path and also throw if the table is not an array of strings.
 */
#include "support/golden_table.hpp"
#include "support/source_path.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindlex::test {

nlohmann::json golden_table(std::string_view name) {
  const std::filesystem::path p = source_path("tests/golden") / (std::string(name) + ".json");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::vector<std::string> golden_tool_names() { return golden_table("tool_names").get<std::vector<std::string>>(); }

}  // namespace brindlex::test
