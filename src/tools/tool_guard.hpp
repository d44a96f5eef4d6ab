#pragma once
// The boundary of every tool call: what a tool body cannot answer for itself, the failure it hands
// up when a remote command could not run at all. A value that no command line can carry is
// refused, naming the argument it came in; a machine that was not reached, or would not run the
// command, gives the SSH error and what the tool could not do, with the error flag set, and no
// outcome.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {

// Awaits `call` (the tool `tool` with `arguments`) and turns the failures above into answers
// (any other failure handed up answers its text).
boost::asio::awaitable<mcp::ToolOutcome> guarded_tool_call(std::string tool, nlohmann::json arguments,
                                                           ToolSet::Outcome call);

// ---- pure pieces, exposed for tests ----

// The refusal of `value`: named after the argument that holds it (a text argument, an entry of a
// list, a key or value of a map, whose text holds a line break and is part of `value` or holds
// it), else "a value".
std::string unquotable_answer(const nlohmann::json& arguments, std::string_view value);

// The tools whose answers above say what they could not do; any other "run its remote commands".
std::vector<std::string_view> tools_saying_what_they_do();

// "Cannot reach the analysis machine: {error}\nCould not {what the tool does}: ..."
std::string unreachable_answer(std::string_view tool, std::string_view error);
// "The analysis machine does not run commands for this account: {error}\nCould not {...}: ..."
std::string refused_answer(std::string_view tool, std::string_view error);

}  // namespace brindlex
