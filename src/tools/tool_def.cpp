/*
 * Builds the schema of an empty object once and shares that instance with each caller.
 */
#include "tools/tool_def.hpp"

namespace brindlex {

std::shared_ptr<const nlohmann::json> empty_input_schema() {
  static const auto schema =
      std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}});
  return schema;
}

}  // namespace brindlex
