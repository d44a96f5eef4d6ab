/*
 * Turns the JSON a page sends with a command into typed values, and the stored settings into the
 * record the page sees. Each arg_* function hands a reader to read_arg, which finds the key
 * through arg_value, runs the reader and puts key and command in front of its complaint. Readers
 * report the bare cause only, so they also work outside a call. In the other direction,
 * ssh_config_from masks the password before to_json writes the record out.
 */
#include "desktop/args.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace brindlex::desktop {

// Strings and floats go through dump, so they appear as JSON text, with quotes and escapes. Arrays
// and objects are named by kind only, which keeps their contents out of the message.
std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

Result<std::string> read_string(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_json(v)));
  return v.get<std::string>();
}

Result<std::uint16_t> read_u16(const nlohmann::json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // nlohmann counts unsigned values as integers too. One of 2^63 or more turns negative as
    // int64_t and is refused here, with the same text the upper bound gives.
    if (v.is_number_integer() && v.get<std::int64_t>() < 0)
      return std::unexpected(fmt::format("invalid value: {}, expected u16", describe_json(v)));
    if (v.get<std::uint64_t>() > 65535)
      return std::unexpected(fmt::format("invalid value: {}, expected u16", describe_json(v)));
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  }
  return std::unexpected(fmt::format("invalid type: {}, expected u16", describe_json(v)));
}

// Looks the key up; the missing-key and bytes-payload causes are fixed texts.
Result<const nlohmann::json*> arg_value(const Args& args, std::string_view command, std::string_view key) {
  auto frame = [&](const std::string& cause) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause));
  };
  if (!args.json)
    return frame(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                             command, key));
  // Any other JSON value, such as an array, is reported as a missing key. A key holding null is
  // found, and its reader refuses it. The returned pointer refers into args and must not outlive
  // it.
  if (args.json->is_object()) {
    auto it = args.json->find(key);
    if (it != args.json->end()) return &*it;
  }
  return frame(fmt::format("command {} missing required key {}", command, key));
}

template <class T, class Read>
Result<T> read_arg(const Args& args, std::string_view command, std::string_view key, Read read) {
  auto v = arg_value(args, command, key);
  // Lookup errors already carry the frame, so they pass through unchanged; only the reader's cause
  // is wrapped below.
  if (!v) return std::unexpected(v.error());
  auto r = read(**v);
  if (!r) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command, r.error()));
  return *r;
}

}  // namespace

std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // Without this return, text of white space alone would pass npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

Result<std::uint16_t> deserialize_port(const nlohmann::json& v) {
  if (v.is_number()) {
    // Checked first because the conversions below would cut the fraction off: 22.5, and 22.0 too,
    // is refused rather than read as 22.
    if (v.is_number_float()) return std::unexpected(std::string("port out of range"));
    if (v.is_number_integer() && v.get<std::int64_t>() < 0) return std::unexpected(std::string("port out of range"));
    if (v.get<std::uint64_t>() > 65535) return std::unexpected(std::string("port out of range"));
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  }
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return static_cast<std::uint16_t>(22);
    std::string_view digits = t;
    // from_chars takes no plus sign, so one is dropped: +22 gives 22, while ++22 fails the digit
    // test.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned value = 0;
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // A number too large for unsigned sets ec, while 70000 parses and fails the range test; both
      // end in the same message. Leading zeros pass: 0022 is 22.
      ok = ec == std::errc{} && p == digits.data() + digits.size() && value <= 65535;
    }
    if (!ok) return std::unexpected(fmt::format("invalid port: {}", t));
    return static_cast<std::uint16_t>(value);
  }
  return std::unexpected(fmt::format("invalid port: {}", v.dump()));
}

SshConfigDto ssh_config_from(const AppConfig& c) {
  SshConfigDto d;
  d.host = c.ssh_host;
  d.port = c.ssh_port;
  d.user = c.ssh_user;
  d.auth_method = std::string(c.ssh_auth.type_name());
  // An empty stored password stays empty, so the page can tell it from one that is set.
  if (auto* p = c.ssh_auth.as_password()) d.password = p->password.empty() ? "" : std::string(kPasswordMask);
  if (auto* k = c.ssh_auth.as_key()) d.key_path = k->key_path;
  d.repo_path = c.repo_path;
  d.connection_type = c.connection_type.empty() ? "ssh" : c.connection_type;
  d.cloud_provider = c.cloud_provider;
  return d;
}

nlohmann::ordered_json to_json(const SshConfigDto& d) {
  return {{"host", d.host},           {"port", d.port},           {"user", d.user},
          {"auth_method", d.auth_method}, {"password", d.password}, {"key_path", d.key_path},
          {"repo_path", d.repo_path}, {"connection_type", d.connection_type}, {"cloud_provider", d.cloud_provider}};
}

Result<SshConfigDto> read_ssh_config(const nlohmann::json& v) {
  // kFields, kRequired, values and texts share one index. A new field needs the same position in
  // each, and the array length limits and the port's index 1 must follow.
  static constexpr std::array<std::string_view, 9> kFields = {
      "host", "port", "user", "auth_method", "password", "key_path", "repo_path", "connection_type", "cloud_provider"};
  static constexpr std::array<bool, 9> kRequired = {true, true, true, false, false, false, true, false, false};
  std::array<const nlohmann::json*, 9> values{};
  if (v.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i)
      if (auto it = v.find(kFields[i]); it != v.end()) values[i] = &*it;
  } else if (v.is_array()) {
    // repo_path, at index 6, is the last required field, so an array needs seven elements. With
    // eight, cloud_provider keeps its default.
    if (v.size() < 7)
      return std::unexpected(fmt::format("invalid length {}, expected struct SshConfigDto with 9 elements", v.size()));
    if (v.size() > 9) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (size_t i = 0; i < v.size(); ++i) values[i] = &v[i];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct SshConfigDto", describe_json(v)));
  }
  SshConfigDto d;
  std::array<std::string*, 9> texts = {&d.host,     nullptr,      &d.user,           &d.auth_method,   &d.password,
                                       &d.key_path, &d.repo_path, &d.connection_type, &d.cloud_provider};
  for (size_t i = 0; i < kFields.size(); ++i) {
    // Absent fields keep the defaults of SshConfigDto; a null is not absent and fails in its
    // reader.
    if (!values[i]) continue;
    if (i == 1) {
      auto port = deserialize_port(*values[i]);
      if (!port) return std::unexpected(port.error());
      d.port = *port;
      continue;
    }
    auto s = read_string(*values[i]);
    if (!s) return std::unexpected(s.error());
    *texts[i] = std::move(*s);
  }
  // Runs after the values are read, so a wrong type is reported ahead of a missing field. Only
  // objects can fail here: an array of seven or more fills each required position.
  for (size_t i = 0; i < kFields.size(); ++i)
    if (kRequired[i] && !values[i]) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
  return d;
}

Result<std::string> arg_text(const Args& args, std::string_view command, std::string_view key) {
  return read_arg<std::string>(args, command, key, read_string);
}
Result<bool> arg_bool(const Args& args, std::string_view command, std::string_view key) {
  return read_arg<bool>(args, command, key, [](const nlohmann::json& v) -> Result<bool> {
    if (!v.is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe_json(v)));
    return v.get<bool>();
  });
}
Result<std::uint16_t> arg_u16(const Args& args, std::string_view command, std::string_view key) {
  return read_arg<std::uint16_t>(args, command, key, read_u16);
}
Result<SshConfigDto> arg_ssh_config(const Args& args, std::string_view command, std::string_view key) {
  return read_arg<SshConfigDto>(args, command, key, read_ssh_config);
}

}  // namespace brindlex::desktop
