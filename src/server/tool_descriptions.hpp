#pragma once
// The description text of every tool, as published in tools/list.
#include <string_view>
#include <vector>

namespace brindlex {

// The exact description of the named tool; empty for a name that is not a tool.
std::string_view tool_description(std::string_view tool_name);

// Every tool name that has a description, in ascending byte order.
std::vector<std::string_view> described_tool_names();

}  // namespace brindlex
