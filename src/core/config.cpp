#include "core/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "core/atomic_file.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

namespace brindlex {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// nlohmann merges a repeated key silently; the settings refuse one, so a first pass looks for it.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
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
  std::vector<std::optional<std::set<std::string>>> scopes_;
};

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string bad_type(std::string_view key, std::string_view want) {
  return "`" + std::string(key) + "` must be " + std::string(want);
}

// Reads one field; an absent optional field keeps the record's default.
struct Reader {
  const ordered_json& obj;
  std::string error;

  const ordered_json* find(std::string_view key, bool required) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) {
      if (required && error.empty()) error = missing(key);
      return nullptr;
    }
    return &*it;
  }
  void text(std::string_view key, bool required, std::string& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, required);
    if (v == nullptr) return;
    if (!v->is_string()) {
      error = bad_type(key, "a string");
      return;
    }
    out = v->get<std::string>();
  }
  static bool is_port(const ordered_json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535; }
  void port(std::string_view key, bool required, std::uint16_t& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, required);
    if (v == nullptr) return;
    if (!is_port(*v)) {
      error = bad_type(key, "an integer from 0 to 65535");
      return;
    }
    out = static_cast<std::uint16_t>(v->get<std::uint64_t>());
  }
  void flag(std::string_view key, bool required, bool& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, required);
    if (v == nullptr) return;
    if (!v->is_boolean()) {
      error = bad_type(key, "true or false");
      return;
    }
    out = v->get<bool>();
  }
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, false);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
    } else if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      error = bad_type(key, "a string or null");
    }
  }
  void optional_port(std::string_view key, std::optional<std::uint16_t>& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, false);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
    } else if (is_port(*v)) {
      out = static_cast<std::uint16_t>(v->get<std::uint64_t>());
    } else {
      error = bad_type(key, "an integer from 0 to 65535 or null");
    }
  }
  void text_list(std::string_view key, std::vector<std::string>& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, false);
    if (v == nullptr) return;
    if (!v->is_array()) {
      error = bad_type(key, "an array of strings");
      return;
    }
    std::vector<std::string> list;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        error = bad_type(key, "an array of strings");
        return;
      }
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }
  void auth(std::string_view key, SshAuth& out) {
    if (!error.empty()) return;
    const ordered_json* v = find(key, true);
    if (v == nullptr) return;
    if (!v->is_object()) {
      error = bad_type(key, "an object");
      return;
    }
    auto type = v->find("type");
    if (type == v->end()) {
      error = "`ssh_auth` lacks \"type\"";
      return;
    }
    auto field = [&](const char* name) -> const ordered_json* {
      auto it = v->find(name);
      if (it == v->end()) {
        error = "`ssh_auth` lacks \"" + std::string(name) + "\"";
        return nullptr;
      }
      if (!it->is_string()) {
        error = "`ssh_auth` \"" + std::string(name) + "\" must be a string";
        return nullptr;
      }
      return &*it;
    };
    if (*type == "key") {
      if (const auto* p = field("key_path")) out = SshAuth::key(p->get<std::string>());
    } else if (*type == "password") {
      if (const auto* p = field("password")) out = SshAuth::password(p->get<std::string>());
    } else if (*type == "agent") {
      out = SshAuth::agent();
    } else {
      error = "`ssh_auth` \"type\" must be \"key\", \"password\" or \"agent\"";
    }
  }
};

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Moves a settings file that cannot be read as settings out of the way, never over another file.
Result<void> set_aside(const fs::path& path) {
  const std::string base = path.string() + ".broken-" + utc_stamp();
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    int e = errno;
    if (e == EEXIST) continue;
    if (e != EINVAL && e != ENOSYS) return fail(std::strerror(e));
    // Filesystem without no-replace renames.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(name, ec))) continue;
    if (::rename(path.c_str(), name.c_str()) == 0) return {};
    return fail(std::strerror(errno));
  }
  return fail(std::strerror(EEXIST));
}

}  // namespace

std::string_view SshAuth::type_name() const {
  if (as_key() != nullptr) return "key";
  if (is_agent()) return "agent";
  return "password";
}

std::string default_registry_url() { return BRINDLEX_DEFAULT_REGISTRY_URL; }

std::vector<std::string> default_registry_urls() { return {default_registry_url()}; }

std::string default_github_repo() { return "brindlex-hub"; }

std::string default_plugins_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return "plugins";
  return std::string(home) + "/.local/share/brindlex/plugins";
}

fs::path settings_dir() { return platform::app_data_dir().value_or(fs::path(".")) / "brindlex-app"; }

AppConfig AppConfig::defaults() { return AppConfig{}; }

fs::path AppConfig::config_path() { return settings_dir() / "config.json"; }

Result<AppConfig> AppConfig::from_json_text(std::string_view text) {
  // nlohmann skips a byte-order mark; it is not white space, so it is not accepted here.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("text begins with a byte-order mark");
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) return fail(check.error.empty() ? "invalid JSON" : check.error);
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return from_json(j);
}

Result<AppConfig> AppConfig::from_json(const ordered_json& j) {
  if (!j.is_object()) return fail("settings must be a JSON object");

  AppConfig c;
  Reader r{j, {}};
  r.text("registry_url", false, c.registry_url);
  r.text_list("registry_urls", c.registry_urls);
  r.text("ssh_host", true, c.ssh_host);
  r.port("ssh_port", true, c.ssh_port);
  r.text("ssh_user", true, c.ssh_user);
  r.auth("ssh_auth", c.ssh_auth);
  r.text("repo_path", true, c.repo_path);
  r.text("pipelines_dir", true, c.pipelines_dir);
  r.text("output_dir", true, c.output_dir);
  r.text("input_dir", true, c.input_dir);
  r.flag("mcp_registered", true, c.mcp_registered);
  r.optional_text("github_token", c.github_token);
  r.text("github_repo", false, c.github_repo);
  r.flag("per_pipeline_repo", false, c.per_pipeline_repo);
  r.text("plugins_dir", false, c.plugins_dir);
  r.port("mcp_port", false, c.mcp_port);
  r.optional_port("mcp_actual_port", c.mcp_actual_port);
  r.text("connection_type", false, c.connection_type);
  r.text("cloud_provider", false, c.cloud_provider);
  r.text("aws_access_key", false, c.aws_access_key);
  r.text("aws_secret_key", false, c.aws_secret_key);
  r.text("aws_region", false, c.aws_region);
  r.text("aws_user_name", false, c.aws_user_name);
  r.text("aws_bucket", false, c.aws_bucket);
  r.text("aws_instance_id", false, c.aws_instance_id);
  r.text("aws_sg_id", false, c.aws_sg_id);
  r.text("aws_key_name", false, c.aws_key_name);
  r.text("aws_instance_type", false, c.aws_instance_type);
  r.text("aws_vm_host", false, c.aws_vm_host);
  r.text("aws_vm_key_path", false, c.aws_vm_key_path);
  if (!r.error.empty()) return fail(r.error);
  return c;
}

AppConfig AppConfig::load() {
  AppConfig c;
  if (auto text = read_whole_file(config_path())) {
    if (auto parsed = from_json_text(*text)) c = std::move(*parsed);
  }
  if (c.plugins_dir == "plugins") c.plugins_dir = default_plugins_dir();
  return c;
}

ordered_json AppConfig::to_json() const {
  ordered_json auth = ordered_json::object();
  auth["type"] = std::string(ssh_auth.type_name());
  if (const auto* k = ssh_auth.as_key()) auth["key_path"] = k->key_path;
  if (const auto* p = ssh_auth.as_password()) auth["password"] = p->password;

  ordered_json j = ordered_json::object();
  j["registry_url"] = registry_url;
  j["registry_urls"] = registry_urls;
  j["ssh_host"] = ssh_host;
  j["ssh_port"] = ssh_port;
  j["ssh_user"] = ssh_user;
  j["ssh_auth"] = std::move(auth);
  j["repo_path"] = repo_path;
  j["pipelines_dir"] = pipelines_dir;
  j["output_dir"] = output_dir;
  j["input_dir"] = input_dir;
  j["mcp_registered"] = mcp_registered;
  j["github_token"] = github_token ? ordered_json(*github_token) : ordered_json(nullptr);
  j["github_repo"] = github_repo;
  j["per_pipeline_repo"] = per_pipeline_repo;
  j["plugins_dir"] = plugins_dir;
  j["mcp_port"] = mcp_port;
  j["mcp_actual_port"] = mcp_actual_port ? ordered_json(*mcp_actual_port) : ordered_json(nullptr);
  j["connection_type"] = connection_type;
  j["cloud_provider"] = cloud_provider;
  j["aws_access_key"] = aws_access_key;
  j["aws_secret_key"] = aws_secret_key;
  j["aws_region"] = aws_region;
  j["aws_user_name"] = aws_user_name;
  j["aws_bucket"] = aws_bucket;
  j["aws_instance_id"] = aws_instance_id;
  j["aws_sg_id"] = aws_sg_id;
  j["aws_key_name"] = aws_key_name;
  j["aws_instance_type"] = aws_instance_type;
  j["aws_vm_host"] = aws_vm_host;
  j["aws_vm_key_path"] = aws_vm_key_path;
  return j;
}

Result<std::string> AppConfig::to_json_text() const {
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

  // A file that exists but does not load would be replaced by whatever the caller holds,
  // typically the defaults; keep it beside so passwords, tokens and keys are not lost.
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto existing = read_whole_file(path);
    if (!existing || !from_json_text(*existing)) {
      if (auto moved = set_aside(path); !moved) return fail("cannot move the unreadable settings file aside: " + moved.error());
    }
  }
  return write_file_atomic(path, *text, 0600);
}

std::string AppConfig::resolve_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  if (base.empty()) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

}  // namespace brindlex
