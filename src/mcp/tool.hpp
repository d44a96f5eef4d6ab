#pragma once
// What a tool call yields: one text block with an error flag, or a JSON-RPC error; and where a
// running call reports how far it has come.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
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

// A call's progress reports: "notifications/progress" with the token of the request's
// `_meta.progressToken`, sent before the call's answer; nothing when the request carried no
// token (or the call was given up). The default one reports nowhere.
class Progress {
 public:
  // Sends one notification's params; the session's writer, in the order of the calls.
  using Send = std::function<boost::asio::awaitable<void>(nlohmann::ordered_json params)>;
  Progress() = default;
  Progress(nlohmann::json token, Send send) : token_(std::move(token)), send_(std::move(send)) {}

  bool wanted() const { return static_cast<bool>(send_); }
  // `progress` must grow from one report to the next; `total` when known.
  boost::asio::awaitable<void> report(double progress, std::optional<double> total, std::string message) const;

 private:
  nlohmann::json token_;
  Send send_;
};

}  // namespace brindlex::mcp
