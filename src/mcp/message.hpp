#pragma once
// JSON-RPC 2.0 messages as a client sends them, and the framing of outgoing ones.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex::mcp {

struct Message {
  enum class Kind { Request, Notification, Response, Error };
  Kind kind = Kind::Notification;
  nlohmann::json id;      // Request, Response, Error: an integer or a text, echoed as received
  std::string method;     // Request, Notification
  nlohmann::json params;  // null when absent
  nlohmann::json raw;     // the whole message but its params (moved to `params`), for diagnostics

  bool is_request(std::string_view m) const { return kind == Kind::Request && method == m; }
  bool is_notification(std::string_view m) const { return kind == Kind::Notification && method == m; }
  // Compact JSON of the message as received.
  std::string render() const;
};

// Deepest nesting of arrays and objects accepted in one message.
inline constexpr int kMaxNesting = 128;

// Reads a JSON text strictly: valid UTF-8, no byte-order mark, at most kMaxNesting levels, nothing
// after the value. None when the text is not such a JSON value.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// A JSON value read as a client message; none when it has not the shape of one.
std::optional<Message> to_message(nlohmann::json value);

// What a line of a line-framed transport holds.
struct LineParse {
  enum class Status { Message, Skip, Unreadable };
  Status status = Status::Unreadable;
  std::optional<Message> message;
};
// A line (without its line feed; a final carriage return is dropped here) read as a client
// message. An unreadable line is skipped, rather than ending the input, only when it is a JSON
// object whose "method" names no protocol method and that has no "id" or a "notifications/" method.
LineParse parse_line(std::string_view line);

// Whether a method is one of the protocol's requests or notifications.
bool is_protocol_method(std::string_view method);

// One outgoing message as a single line of JSON (no line feed). Text that is not valid UTF-8 is
// replaced, never dropped or allowed to fail the write.
std::string serialize(const nlohmann::ordered_json& message);

// Appends `text` as a JSON string, quotes included, byte for byte as serialize() writes it
// (text that is not valid UTF-8 replaced); the runs that need no escape are copied whole.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes, for a string written piece by piece: a piece ending inside a
// UTF-8 sequence has that part replaced, so pieces are cut between sequences. Answers the size
// of the text as written once ill-formed parts are replaced (before escaping).
std::size_t append_json_escaped(std::string& out, std::string_view text);

// The response to a tool call whose result is one text block, as serialize() would write
// make_response(id, {"content": [{"type": "text", "text": text}], "isError": is_error}).
std::string tool_response_text(const nlohmann::json& id, std::string_view text, bool is_error);
// The same for a text already written as a JSON string, quotes included (append_json_string).
std::string tool_response_around(const nlohmann::json& id, std::string json_string, bool is_error);

// What comes before and after the text's JSON string in tool_response_around's answer.
std::string tool_response_start(const nlohmann::json& id);
std::string_view tool_response_end(bool is_error);

// make_response(id, result) serialised, for a result that is already JSON text.
std::string response_text(const nlohmann::json& id, std::string_view result);

nlohmann::ordered_json make_response(const nlohmann::json& id, nlohmann::ordered_json result);
nlohmann::ordered_json make_error(const nlohmann::json& id, int code, const std::string& message);

}  // namespace brindlex::mcp
