#pragma once
// What a tool call yields: one text block with an error flag, or a JSON-RPC error; and where a
// running call reports how far it has come.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brindlex::mcp {

class MessagePieces;

struct ToolResult {
  std::string text;
  bool is_error = false;
  // `text` is already the JSON string (quotes included) that the answer carries: a large text
  // escaped as it came, so that it is not copied and escaped again.
  bool text_is_json = false;
  // The answer has been written already, as it came (AnswerStream): nothing is left to send.
  bool sent = false;

  static ToolResult success(std::string text) { return {std::move(text), false}; }
  static ToolResult success_as_json(std::string json_string) { return {std::move(json_string), false, true}; }
  static ToolResult error(std::string text) { return {std::move(text), true}; }
  static ToolResult already_sent(bool is_error) { return {{}, is_error, false, true}; }
};

// A tool call's answer of one text block written while its text still comes: the start of the
// response and the text's opening quote, then the text in pieces (escaped as inside a JSON
// string), then its closing quote and the end with the error flag. Only where the transport
// writes lines (stdio); the messages sent after begin() wait until end(). Used by one thread at a
// time; a stream begun and not ended ends when it goes, as a failed answer.
class AnswerStream {
 public:
  using Open = std::function<std::shared_ptr<MessagePieces>()>;
  // `open` gives the transport's writer of one message in pieces (none where it has none);
  // `given_up` tells whether the call's answer is still wanted.
  AnswerStream(nlohmann::json id, Open open, std::function<bool()> given_up)
      : id_(std::move(id)), open_(std::move(open)), given_up_(std::move(given_up)) {}
  ~AnswerStream();

  // Starts the answer; false when it cannot be written in pieces or is no longer wanted.
  bool begin();
  void write(std::string json_piece);
  void end(bool is_error);

 private:
  nlohmann::json id_;
  Open open_;
  std::function<bool()> given_up_;
  std::shared_ptr<MessagePieces> pieces_;
  bool ended_ = false;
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
  // Where the call's answer may be written as it comes (none: it goes whole). Carried with the
  // progress reports, as both go to the call's own client.
  std::shared_ptr<AnswerStream> answer_stream() const { return answer_; }
  void set_answer_stream(std::shared_ptr<AnswerStream> answer) { answer_ = std::move(answer); }
  // `progress` must grow from one report to the next; `total` when known.
  boost::asio::awaitable<void> report(double progress, std::optional<double> total, std::string message) const;

 private:
  nlohmann::json token_;
  Send send_;
  std::shared_ptr<AnswerStream> answer_;
};

}  // namespace brindlex::mcp
