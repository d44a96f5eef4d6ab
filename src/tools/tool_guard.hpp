#pragma once
// The boundary of every tool call: what a tool body cannot answer for itself. A value that no
// command line can carry (UnquotableValue) is refused, naming the argument it came in; a remote
// command that could not be run at all (MachineUnreachable) gives the SSH error and what the
// tool could not do, with the error flag set, and no outcome.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mcp/tool.hpp"

namespace brindlex {

// Awaits `call` (the tool `tool` with `arguments`) and turns the two failures above into answers.
boost::asio::awaitable<mcp::ToolOutcome> guarded_tool_call(std::string tool, nlohmann::json arguments,
                                                           boost::asio::awaitable<mcp::ToolOutcome> call);

// ---- pure pieces, exposed for tests ----

// The refusal of `value`: named after the argument that holds it (a text argument, an entry of a
// list, a key or value of a map, whose text holds a line break and is part of `value` or holds
// it), else "a value".
std::string unquotable_answer(const nlohmann::json& arguments, std::string_view value);

// "Cannot reach the analysis machine: {error}\nCould not {what the tool does}: ..."
std::string unreachable_answer(std::string_view tool, std::string_view error);
// "The analysis machine does not run commands for this account: {error}\nCould not {...}: ..."
std::string refused_answer(std::string_view tool, std::string_view error);

}  // namespace brindlex
