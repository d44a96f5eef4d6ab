#pragma once
// The server's table of the 33 tools: the list of their definitions (tools/tool_def.hpp), each
// name bound to its description, input schema and handler.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/server_handler.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

class ToolTable {
 public:
  struct Route {
    mcp::ToolRecord record;
    ToolDef::Handler handler;
  };

  ToolTable();
  // Built once and shared by every server object: the routes hold no per-server state.
  static const ToolTable& shared();

  const Route* find(std::string_view name) const;
  // Every tool record, in the order the routes were inserted.
  std::vector<mcp::ToolRecord> records() const;
  // The tools/list result, serialised once: the records never change.
  const std::shared_ptr<const std::string>& list_text() const { return list_text_; }

 private:
  void add(const ToolDef& tool);

  std::unordered_map<std::string, Route> routes_;
  std::vector<std::string> order_;
  std::shared_ptr<const std::string> list_text_;
};

// What a session serves for one ToolSet.
class BrindlexHandler : public mcp::ServerHandler {
 public:
  explicit BrindlexHandler(std::shared_ptr<const ToolSet> server, const ToolTable& table = ToolTable::shared());

  mcp::ServerInfo get_info() const override;
  std::vector<mcp::ToolRecord> list_tools() const override;
  std::shared_ptr<const std::string> tools_list_result() const override;
  std::optional<mcp::ToolRecord> get_tool(std::string_view name) const override;
  boost::asio::awaitable<mcp::ToolOutcome> call_tool(std::string name, nlohmann::json arguments) const override;
  boost::asio::awaitable<mcp::ToolOutcome> call_tool_reporting(std::string name, nlohmann::json arguments,
                                                               mcp::Progress progress) const override;

  const ToolSet& server() const { return *server_; }

 private:
  std::shared_ptr<const ToolSet> server_;
  const ToolTable& table_;
};

}  // namespace brindlex
