/*
 * Reads and writes the settings as one JSON object, driven by a table that ties each key to its
 * reader and writer. Loading checks the text for repeated keys, parses it and then reads the
 * fields; saving turns the record back into text and ends in an atomic write. load answers an
 * unusable file with the defaults and no error, so check_file exists to tell such a file from an
 * absent one. save asks check_file before it writes.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json_record.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"

namespace brindlex {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// nlohmann merges a repeated key silently; the settings refuse one, so a first pass looks for it.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set when a handler stops the parse; from_json_text reports it as the reason.
  std::string error;

  // Plain values can't repeat a key, so these handlers only let the parse go on; returning false
  // would end it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each object gets its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
    scopes_.emplace_back(std::set<std::string>{});
    return true;
  }
  bool key(string_t& k) override {
    if (!scopes_.back()->insert(k).second) {
      error = "duplicate key `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    scopes_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // The empty slot keeps pushes and pops paired. A key can't stand directly in an array, so
    // key() never meets one of these slots on top.
    scopes_.emplace_back(std::nullopt);
    return true;
  }
  bool end_array() override {
    scopes_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // The containers open at the moment, innermost last: the keys seen so far for an object, nullopt
  // for an array.
  std::vector<std::optional<std::set<std::string>>> scopes_;
};

// nlohmann stores a non-negative integer as unsigned, so 22 passes while -1 and 22.0 fail. The
// range is tested on the 64-bit value, because 65558 cut to 16 bits would read as 22.
bool is_port(const ordered_json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535; }

// One setting's value by its member's type; the error follows the key ("`ssh_port` must be ...").
template <auto Member>
Result<void> read_setting(AppConfig& c, const ordered_json& v) {
  // The member's type picks the branch at compile time; a setting of a type without a branch stops
  // the build at the static_assert.
  auto& out = c.*Member;
  using T = std::remove_cvref_t<decltype(out)>;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail("must be a string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail("must be true or false");
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    if (!is_port(v)) return fail("must be an integer from 0 to 65535");
    out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (v.is_null()) out.reset();
    else if (v.is_string()) out = v.get<std::string>();
    else return fail("must be a string or null");
  } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
    if (v.is_null()) out.reset();
    else if (is_port(v)) out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
    else return fail("must be an integer from 0 to 65535 or null");
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    if (!v.is_array()) return fail("must be an array of strings");
    // Collected apart, so that a bad item leaves the member's earlier value in place.
    std::vector<std::string> list;
    for (const auto& item : v) {
      if (!item.is_string()) return fail("must be an array of strings");
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }
  return {};
}

// "type" decides what else must be there: "key" needs key_path, "password" needs password and
// "agent" needs nothing more. Members that don't belong to the type are ignored, and ssh_auth is
// set only after the checks passed.
Result<void> read_auth(AppConfig& c, const ordered_json& v) {
  if (!v.is_object()) return fail("must be an object");
  auto type = v.find("type");
  if (type == v.end()) return fail("lacks \"type\"");
  auto text = [&](const char* name) -> Result<std::string> {
    auto it = v.find(name);
    if (it == v.end()) return fail("lacks \"" + std::string(name) + "\"");
    if (!it->is_string()) return fail("\"" + std::string(name) + "\" must be a string");
    return it->get<std::string>();
  };
  if (*type == "key") {
    auto path = text("key_path");
    if (!path) return fail(path.error());
    c.ssh_auth = SshAuth::key(std::move(*path));
  } else if (*type == "password") {
    auto password = text("password");
    if (!password) return fail(password.error());
    c.ssh_auth = SshAuth::password(std::move(*password));
  } else if (*type == "agent") {
    c.ssh_auth = SshAuth::agent();
  } else {
    return fail("\"type\" must be \"key\", \"password\" or \"agent\"");
  }
  return {};
}

// Has to stay in step with read_auth: a type name or member it doesn't accept would make the saved
// file unreadable, and save would then refuse to replace that file.
void write_auth(const AppConfig& c, std::string_view key, ordered_json& object) {
  ordered_json auth = ordered_json::object();
  auth["type"] = std::string(c.ssh_auth.type_name());
  if (const auto* k = c.ssh_auth.as_key()) auth["key_path"] = k->key_path;
  if (const auto* p = c.ssh_auth.as_password()) auth["password"] = p->password;
  object[std::string(key)] = std::move(auth);
}

enum class Need { Optional, Required };

// Absent settings keep their defaults; absent optional values are written as null.
template <auto Member>
constexpr json_record::Field<AppConfig> setting(std::string_view key, Need need = Need::Optional) {
  const bool optional = need == Need::Optional;
  return {key, &read_setting<Member>, optional, optional, &json_record::write_member<AppConfig, Member>};
}

// The file's keys in the order they are written.
constexpr json_record::Field<AppConfig> kSettingsFields[] = {
    setting<&AppConfig::registry_url>("registry_url"),
    setting<&AppConfig::registry_urls>("registry_urls"),
    setting<&AppConfig::ssh_host>("ssh_host", Need::Required),
    setting<&AppConfig::ssh_port>("ssh_port", Need::Required),
    setting<&AppConfig::ssh_user>("ssh_user", Need::Required),
    {"ssh_auth", read_auth, false, false, write_auth},
    setting<&AppConfig::repo_path>("repo_path", Need::Required),
    setting<&AppConfig::pipelines_dir>("pipelines_dir", Need::Required),
    setting<&AppConfig::output_dir>("output_dir", Need::Required),
    setting<&AppConfig::input_dir>("input_dir", Need::Required),
    setting<&AppConfig::mcp_registered>("mcp_registered", Need::Required),
    setting<&AppConfig::github_token>("github_token"),
    setting<&AppConfig::github_repo>("github_repo"),
    setting<&AppConfig::per_pipeline_repo>("per_pipeline_repo"),
    setting<&AppConfig::plugins_dir>("plugins_dir"),
    setting<&AppConfig::mcp_port>("mcp_port"),
    setting<&AppConfig::mcp_actual_port>("mcp_actual_port"),
    setting<&AppConfig::connection_type>("connection_type"),
    setting<&AppConfig::cloud_provider>("cloud_provider"),
    setting<&AppConfig::aws_access_key>("aws_access_key"),
    setting<&AppConfig::aws_secret_key>("aws_secret_key"),
    setting<&AppConfig::aws_region>("aws_region"),
    setting<&AppConfig::aws_user_name>("aws_user_name"),
    setting<&AppConfig::aws_bucket>("aws_bucket"),
    setting<&AppConfig::aws_instance_id>("aws_instance_id"),
    setting<&AppConfig::aws_sg_id>("aws_sg_id"),
    setting<&AppConfig::aws_key_name>("aws_key_name"),
    setting<&AppConfig::aws_instance_type>("aws_instance_type"),
    setting<&AppConfig::aws_vm_host>("aws_vm_host"),
    setting<&AppConfig::aws_vm_key_path>("aws_vm_key_path"),
};

}  // namespace


std::string default_registry_url() { return BRINDLEX_DEFAULT_REGISTRY_URL; }

std::vector<std::string> default_registry_urls() { return {default_registry_url()}; }

std::string default_github_repo() { return "brindlex-hub"; }

std::string default_plugins_dir() {
  const char* home = std::getenv("HOME");
  // The result becomes a setting, and to_json_text fails on text that is not UTF-8, so such a HOME
  // would block saving. The relative "plugins" is a fallback that load replaces once HOME can be
  // used.
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return "plugins";
  return std::string(home) + "/.local/share/brindlex/plugins";
}


AppConfig AppConfig::defaults() { return AppConfig{}; }

fs::path AppConfig::config_path() { return settings_dir() / "config.json"; }

Result<AppConfig> AppConfig::from_json_text(std::string_view text) {
  // nlohmann skips a byte-order mark; it is not white space, so it is not accepted here.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("text begins with a byte-order mark");
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return fail(check.error.empty() ? "invalid JSON" : check.error);
  // With exceptions turned off a bad text gives a discarded value, tested next. The first pass
  // only checked the text and kept no values, so it is parsed again here.
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return from_json(j);
}

Result<AppConfig> AppConfig::from_json(const ordered_json& j) {
  if (!j.is_object()) return fail("settings must be a JSON object");

  AppConfig c;
  // The fields go into a local record, so a failure partway hands out no half-read settings.
  if (auto read = json_record::read_fields_in_order<AppConfig>(j, c, kSettingsFields); !read) return fail(read.error());
  return c;
}

// A file that is absent, unreadable or refused gives the defaults without an error. One bad
// setting therefore sets aside the whole file, not just that key; check_file gives the reason.
AppConfig AppConfig::load() {
  AppConfig c;
  if (auto text = read_whole_file(config_path())) {
    if (auto parsed = from_json_text(*text)) c = std::move(*parsed);
  }
  // Changes only the record in memory; the file keeps "plugins" until the next save.
  if (c.plugins_dir == "plugins") c.plugins_dir = default_plugins_dir();
  return c;
}

Result<void> AppConfig::check_file() {
  const fs::path path = config_path();
  std::error_code ec;
  // symlink_status doesn't follow links, so a link to nothing counts as present. It then fails to
  // read and is reported, where following it would look like a first start without settings.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto existing = read_whole_file(path);
  std::string why;
  if (!existing) why = existing.error();
  else if (auto parsed = from_json_text(*existing); !parsed) why = parsed.error();
  else return {};
  return fail(fmt::format(
      "The settings file {} cannot be read as settings ({}), so the defaults are in use and nothing is saved "
      "over it. Correct the file, or move it away (or delete it) to start again from the defaults.",
      path.string(), why));
}

ordered_json AppConfig::to_json() const { return json_record::write_record<AppConfig>(*this, kSettingsFields); }

Result<std::string> AppConfig::to_json_text() const {
  // dump throws when a string is not valid UTF-8. Catching that here makes it an ordinary error,
  // and since save builds the text before it touches the disk, the old file stays as it was.
  try {
    return to_json().dump(2);
  } catch (const nlohmann::json::type_error&) {
    return fail("a setting holds text that is not valid UTF-8");
  }
}

Result<void> AppConfig::save() const {
  auto text = to_json_text();
  if (!text) return fail(text.error());
  const fs::path path = config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());

  // A file that exists but does not load would be replaced by whatever the caller holds: the
  // defaults, with the user's host, passwords, tokens and keys gone from use for good.
  if (auto usable = check_file(); !usable) return usable;
  // The file holds the SSH password, the GitHub token and the AWS secret key, so only its owner
  // may read it.
  return write_file_atomic(path, *text, 0600);
}

// Base "/srv/" and path "out" give "/srv/out". An absolute path ignores the base, and an empty
// base returns the path unchanged. Base "/" loses its slash and gives "/out"; an empty path gives
// the base with one trailing slash. Parts such as ".." are kept as they are.
std::string AppConfig::resolve_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (base.empty()) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

}  // namespace brindlex
