/*
 * Reads JSON-RPC messages from text and builds the texts sent back. A line goes through parse_line
 * to the strict parser and then to to_message, which classifies it by the fields present and keeps
 * the tree in raw, with the params moved out. Outgoing messages are either built as ordered trees
 * and serialized, or spliced together from fixed JSON fragments, so that a tool's text needs no
 * tree. Tree dumps and the string escaper both replace ill-formed UTF-8 instead of failing.
 */
#include "mcp/message.hpp"

#include "mcp/transport.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"
#include "mcp/json_reader.hpp"

namespace brindlex::mcp {
namespace {

using nlohmann::json;

// A null, boolean or fractional id is refused, and to_message then refuses the message rather than
// taking it for a notification.
bool is_valid_id(const json& id) {
  if (id.is_string()) return true;
  if (id.is_number_integer()) return true;  // int64 range
  if (id.is_number_unsigned()) return id.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return false;
}

// Lets parse_line tell a malformed known method from an unknown one. The size must match the
// entries: spare slots would be empty views and match an empty method name.
constexpr std::array<std::string_view, 24> kProtocolMethods = {
    "ping",
    "initialize",
    "tools/call",
    "tools/list",
    "roots/list",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "resources/templates/list",
    "logging/setLevel",
    "completion/complete",
    "sampling/createMessage",
    "notifications/initialized",
    "notifications/cancelled",
    "notifications/progress",
    "notifications/message",
    "notifications/resources/updated",
    "notifications/resources/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/roots/list_changed",
};

}  // namespace

std::string Message::render() const {
  // The params were moved out of raw: put back for the rendering.
  if (auto p = raw.find("params"); p != raw.end()) {
    // raw still has the "params" key, left null by the move, so find sees it. The copy leaves raw
    // unchanged in this const method.
    json whole = raw;
    whole["params"] = params;
    return serialize(nlohmann::ordered_json(whole));
  }
  return serialize(nlohmann::ordered_json(raw));
}

bool is_protocol_method(std::string_view method) {
  for (auto m : kProtocolMethods)
    if (m == method) return true;
  return false;
}

std::optional<json> parse_json_strict(std::string_view text) {
  // The JSON library would skip a byte-order mark; a message must not start with one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;
  return read_json(text, kMaxNesting);
}

std::optional<Message> to_message(json value) {
  if (!value.is_object()) return std::nullopt;
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return std::nullopt;
  Message m;
  auto id = value.find("id");
  bool has_id = id != value.end();
  if (has_id && !is_valid_id(*id)) return std::nullopt;
  auto method = value.find("method");
  // A method decides first: an object with both "method" and "result" is a request or
  // notification. Below, a result likewise wins over an error.
  if (method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    m.method = method->get<std::string>();
    m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
    if (has_id) m.id = *id;
    if (auto p = value.find("params"); p != value.end()) m.params = std::move(*p);
  } else if (has_id && value.contains("result")) {
    if (!value["result"].is_object()) return std::nullopt;
    m.kind = Message::Kind::Response;
    m.id = *id;
  } else if (has_id && value.contains("error")) {
    const json& e = value["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
        !e["message"].is_string())
      return std::nullopt;
    m.kind = Message::Kind::Error;
    m.id = *id;
  } else {
    return std::nullopt;
  }
  // Moved last, because the iterators above point into value. A result or error is not extracted
  // and stays in raw.
  m.raw = std::move(value);
  return m;
}

LineParse parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto value = parse_json_strict(line);
  if (!value) return {};
  // Worked out before to_message consumes the tree, and used only if that refuses it. Without
  // "jsonrpc", {"method":"notifications/x"} becomes Skip, while {"method":"ping"} gives the
  // default result. A well-formed unknown method still comes back as a message.
  bool maybe_skip = false;
  if (value->is_object()) {
    auto method = value->find("method");
    if (method != value->end() && method->is_string()) {
      const auto& name = method->get_ref<const std::string&>();
      bool has_id = value->contains("id");
      maybe_skip = !is_protocol_method(name) && (!has_id || name.starts_with("notifications/"));
    }
  }
  auto message = to_message(std::move(*value));
  if (message) return {LineParse::Status::Message, std::move(message)};
  if (maybe_skip) return {LineParse::Status::Skip, std::nullopt};
  return {};
}

std::string serialize(const nlohmann::ordered_json& message) {
  // One line, non-ASCII kept as it is; the default error handler would throw on ill-formed UTF-8.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json make_response(const json& id, nlohmann::ordered_json result) {
  nlohmann::ordered_json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

nlohmann::ordered_json make_error(const json& id, int code, const std::string& message) {
  nlohmann::ordered_json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = {{"code", code}, {"message", message}};
  return out;
}

// Appends s as the inside of a JSON string, without quotes. Returns the length of s with
// ill-formed sequences turned into three-byte U+FFFD, escapes not counted: three bytes with one
// bad byte in the middle give 3 + 3 - 1 = 5. s must not view out, whose buffer may move.
std::size_t append_json_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t grown = 0;     // bytes U+FFFD added beyond the ones it stands for
  std::size_t dropped = 0;   // ill-formed bytes replaced
  std::size_t copied = 0;    // s before this is in out
  std::size_t i = 0;
  while (i < s.size()) {
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (json_word_needs_care(word)) break;
    }
    // The word loop may have consumed s exactly, leaving no byte to look at.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      bool valid = false;
      const std::size_t len = utf8_sequence_at(s, i, valid);
      if (!valid) {
        out.append(s.substr(copied, i - copied));
        out += "\xEF\xBF\xBD";
        grown += 3;
        dropped += len;
        copied = i + len;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    if (const char letter = json_escape_letter(c); letter != 0) {
      out += '\\';
      out += letter;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    copied = ++i;
  }
  out.append(s.substr(copied));
  return s.size() + grown - dropped;
}

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  append_json_escaped(out, s);
  out += '"';
}

// Stops where a quoted JSON string must follow; tool_response_end then closes the content item,
// its array, the result and the message.
std::string tool_response_start(const json& id) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump(-1, ' ', false, json::error_handler_t::replace) +
         R"(,"result":{"content":[{"type":"text","text":)";
}
std::string_view tool_response_end(bool is_error) {
  return is_error ? R"(}],"isError":true}})" : R"(}],"isError":false}})";
}

std::string tool_response_text(const json& id, std::string_view text, bool is_error) {
  std::string out = tool_response_start(id);
  // Leaves slack for some escapes and the ending: 1600 bytes of text reserve 1600 + 100 + 64
  // beyond the opening.
  out.reserve(out.size() + text.size() + text.size() / 16 + 64);
  append_json_string(out, text);
  out += tool_response_end(is_error);
  return out;
}

// json_string must already be quoted and escaped, as append_json_string writes it.
std::string tool_response_around(const json& id, std::string json_string, bool is_error) {
  // In the text's own buffer: a large text is moved along once rather than copied to a new one.
  json_string.insert(0, tool_response_start(id));
  json_string += tool_response_end(is_error);
  return json_string;
}

// result goes in unchecked, so it must be one complete JSON value or the whole message is
// malformed.
std::string response_text(const json& id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.dump(-1, ' ', false, json::error_handler_t::replace);
  out += R"(,"result":)";
  out += result;
  out += '}';
  return out;
}

Outgoing outgoing(const nlohmann::ordered_json& message) {
  Outgoing out{serialize(message), std::nullopt, std::nullopt};
  // A request has an id too, so it takes a result or error beside it to mark an answer.
  if (message.is_object() && message.contains("id") && (message.contains("result") || message.contains("error")))
    out.answers = nlohmann::json(message["id"]);
  return out;
}

}  // namespace brindlex::mcp
