#pragma once
// The product's tables as the tests expect them, kept once in tests/golden for the C++ and the
// end-to-end tests alike.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::test {

// tests/golden/<name>.json, parsed; throws when it cannot be read or parsed.
nlohmann::json golden_table(std::string_view name);

// The names of the 33 tools, in byte order.
std::vector<std::string> golden_tool_names();

}  // namespace brindlex::test
