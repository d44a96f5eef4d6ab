#pragma once
// A tool body run to its end, for the tests that read its outcome as the client would see it.
#include <gtest/gtest.h>

#include "mcp/tool.hpp"
#include "support/run_to_end.hpp"
#include "tools/tool_set.hpp"

namespace brindlex::test {

// The outcome of `task`; a failure it hands up to the tool boundary instead fails the test.
inline mcp::ToolOutcome outcome_of(ToolSet::Outcome task) {
  auto answer = run_to_end(std::move(task));
  if (!answer) {
    ADD_FAILURE() << "handed up: " << answer.error().text;
    return mcp::ToolResult::error("handed up: " + answer.error().text);
  }
  return std::move(*answer);
}

}  // namespace brindlex::test
