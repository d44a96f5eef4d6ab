#pragma once
// What a tool call yields: one text block with an error flag, or a JSON-RPC error.
#include <expected>
#include <string>

namespace brindlex::mcp {

struct ToolResult {
  std::string text;
  bool is_error = false;
  // `text` is already the JSON string (quotes included) that the answer carries: a large text
  // escaped as it came, so that it is not copied and escaped again.
  bool text_is_json = false;

  static ToolResult success(std::string text) { return {std::move(text), false}; }
  static ToolResult success_as_json(std::string json_string) { return {std::move(json_string), false, true}; }
  static ToolResult error(std::string text) { return {std::move(text), true}; }
};

struct RpcError {
  int code;
  std::string message;
};

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

using ToolOutcome = std::expected<ToolResult, RpcError>;

}  // namespace brindlex::mcp
