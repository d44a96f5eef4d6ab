#include "mcp/message.hpp"

#include "mcp/transport.hpp"

#include <array>

namespace brindlex::mcp {
namespace {

using nlohmann::json;

// Nesting depth of a JSON text, counted outside strings; stops counting once over the limit.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool is_valid_id(const json& id) {
  if (id.is_string()) return true;
  if (id.is_number_integer()) return true;  // int64 range
  if (id.is_number_unsigned()) return id.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return false;
}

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

std::string Message::render() const { return serialize(nlohmann::ordered_json(raw)); }

bool is_protocol_method(std::string_view method) {
  for (auto m : kProtocolMethods)
    if (m == method) return true;
  return false;
}

std::optional<json> parse_json_strict(std::string_view text) {
  // The JSON reader accepts a byte-order mark; a message must not start with one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;
  if (!nesting_within_limit(text)) return std::nullopt;
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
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
  if (method != value.end()) {
    if (!method->is_string()) return std::nullopt;
    m.method = method->get<std::string>();
    m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
    if (has_id) m.id = *id;
    if (auto p = value.find("params"); p != value.end()) m.params = *p;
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
  m.raw = std::move(value);
  return m;
}

LineParse parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto value = parse_json_strict(line);
  if (!value) return {};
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

std::string response_text(const json& id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.dump(-1, ' ', false, json::error_handler_t::replace);
  out += R"(,"result":)";
  out += result;
  out += '}';
  return out;
}

Outgoing outgoing(const nlohmann::ordered_json& message) {
  Outgoing out{serialize(message), std::nullopt};
  if (message.is_object() && message.contains("id") && (message.contains("result") || message.contains("error")))
    out.answers = nlohmann::json(message["id"]);
  return out;
}

}  // namespace brindlex::mcp
