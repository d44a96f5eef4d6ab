// The plugin manifest reader: any text as a plugin's manifest.json. A manifest it reads must
// write out as one line of valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = brindlex::read_plugin_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  if (manifest->name.empty()) std::abort();
  const std::string line = brindlex::write_plugin_manifests({*manifest});
  if (line.find('\n') != std::string::npos) std::abort();
  if (!nlohmann::json::accept(line)) std::abort();
  return 0;
}
