#pragma once
// What a session serves: the server's description and its tools. The session owns the protocol
// (handshake, method table, task rules); the handler owns the tools.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.hpp"

namespace brindlex::mcp {

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

struct ToolRecord {
  std::string name;
  std::string description;
  std::shared_ptr<const nlohmann::json> input_schema;  // shared read-only by every copy
  // "forbidden", "optional" or "required"; none counts as "forbidden" and is not listed.
  std::optional<std::string> task_support;

  // {"name", "description", "inputSchema"[, "execution"]}
  nlohmann::ordered_json to_json() const;
};

// The tools/list result as JSON text: {"tools": [...]} in byte order of the names.
std::string tools_list_text(std::vector<ToolRecord> tools);

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  virtual ServerInfo get_info() const = 0;
  // Every tool record, in any order (the session sorts them for tools/list).
  virtual std::vector<ToolRecord> list_tools() const = 0;
  // The tools/list result (tools_list_text of list_tools()). A handler whose tools never change
  // may build it once and hand out the same text.
  virtual std::shared_ptr<const std::string> tools_list_result() const {
    return std::make_shared<const std::string>(tools_list_text(list_tools()));
  }
  // The record whose name equals `name` byte for byte.
  virtual std::optional<ToolRecord> get_tool(std::string_view name) const = 0;
  // Runs the named tool with its arguments (an object; {} when the call carried none). A name
  // that is not a tool answers tool_not_found(); arguments that do not fit answer
  // deserialize_error().
  virtual boost::asio::awaitable<ToolOutcome> call_tool(std::string name, nlohmann::json arguments) const = 0;
  // The same, with where the call reports its progress; a handler whose tools report none
  // keeps this one, which reports nothing.
  virtual boost::asio::awaitable<ToolOutcome> call_tool_reporting(std::string name, nlohmann::json arguments,
                                                                  Progress progress) const {
    (void)progress;
    return call_tool(std::move(name), std::move(arguments));
  }
};

inline std::unexpected<RpcError> tool_not_found() { return std::unexpected(RpcError{kInvalidParams, "tool not found"}); }
inline std::unexpected<RpcError> deserialize_error(const std::string& reading_error) {
  return std::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: " + reading_error});
}

}  // namespace brindlex::mcp
