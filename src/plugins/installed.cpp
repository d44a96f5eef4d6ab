// The installed plugins as the window lists them, and their removal.
#include <fmt/format.h>

#include <system_error>

#include "base/json_record.hpp"
#include "plugins/installer.hpp"
#include "plugins/manifest.hpp"

namespace brindlex {

namespace fs = std::filesystem;

namespace {

using json_record::Field;
using json_record::field;
using json_record::Presence;

// This table drives both reading and writing, and its order is the key order of the written
// object. A manifest without a name or version does not read and so is not listed.
constexpr Field<InstalledPlugin> kInstalledPluginFields[] = {
    field<&InstalledPlugin::name>("name"),
    field<&InstalledPlugin::version>("version"),
    field<&InstalledPlugin::description>("description", Presence::Defaulted),
    field<&InstalledPlugin::author>("author", Presence::Defaulted),
    field<&InstalledPlugin::extensions>("extensions", Presence::Defaulted),
};

}  // namespace

std::vector<InstalledPlugin> list_installed(const fs::path& plugins_dir) {
  std::vector<InstalledPlugin> out;
  // The texts come sorted by folder path. The listed name is the one inside the manifest, which
  // may differ from the folder's name that uninstall_one needs.
  for (const auto& text : read_manifest_texts(plugins_dir)) {
    auto doc = json_record::parse_keep_all(text);
    if (!doc) continue;
    auto plugin = json_record::read_record<InstalledPlugin>(*doc, "struct InstalledPlugin", kInstalledPluginFields);
    if (plugin) out.push_back(std::move(*plugin));
  }
  return out;
}

Result<void> uninstall_one(std::string_view name, const fs::path& plugins_dir) {
  // The check must come before the path is built: with "..", the target would be the parent of
  // plugins_dir and remove_all would empty it.
  if (auto ok = check_plugin_name(name); !ok) return ok;
  const fs::path target = plugins_dir / fs::path(std::string(name));
  std::error_code ec;
  // The link itself is looked at, not what it leads to, so a link to a folder takes the link
  // branch below.
  auto status = fs::symlink_status(target, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  if (status.type() == fs::file_type::symlink) {
    // The link goes; what it points to stays.
    if (!fs::remove(target, ec) || ec)
      return fail(fmt::format("Failed to remove plugin '{}': {}", name, ec ? ec.message() : "not removed"));
    return {};
  }
  if (status.type() != fs::file_type::directory)
    return fail(fmt::format("Failed to remove plugin '{}': {}", name, std::generic_category().message(ENOTDIR)));
  // remove_all does not follow links inside the folder: it deletes them and leaves their targets.
  fs::remove_all(target, ec);
  if (ec) return fail(fmt::format("Failed to remove plugin '{}': {}", name, ec.message()));
  return {};
}

nlohmann::ordered_json installed_plugin_json(const InstalledPlugin& p) {
  return json_record::write_record<InstalledPlugin>(p, kInstalledPluginFields);
}

}  // namespace brindlex
