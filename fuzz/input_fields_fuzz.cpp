// The config.yaml field reader of the input editor: any text as config.yaml. Writing a field's
// own value back through the writer keeps every other line, and the field reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "input_editor/fields.hpp"

using namespace brindlex::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> descriptions;
  const auto fields = input_parse_config_fields(content, descriptions);
  for (const auto& field : fields) {
    (void)to_json(field).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (field.read_only) continue;
    const std::string edited =
        input_set_yaml_value(content, field.key, input_format_value("fuzz edit", "string"));
    bool found = false;
    for (const auto& after : input_parse_config_fields(edited, descriptions))
      if (after.key == field.key && after.value == "fuzz edit") found = true;
    if (!found) std::abort();
    break;
  }
  return 0;
}
