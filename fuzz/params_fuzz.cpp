// The parameter reader: any JSON arguments against a record holding every field kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/message.hpp"
#include "mcp/params.hpp"

using namespace brindlex::mcp;

namespace {

// Built once, on the first call, and reused for every input; the harness pairs results with this
// table by position.
const std::vector<FieldInfo>& fields() {
  static const std::vector<FieldInfo> f = {
      {"text", FieldKind::Text, "t", false},       {"opt_text", FieldKind::OptText, "o", false},
      {"flag", FieldKind::OptBool, "b", true},     {"cores", FieldKind::OptU32, "c", false},
      {"id", FieldKind::I32, "i", false},          {"fork", FieldKind::OptI32, "f", false},
      {"big", FieldKind::I64, "g", false},         {"files", FieldKind::TextList, "l", false},
      {"descriptions", FieldKind::TextMap, "m", true},
  };
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto arguments = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that the strict parser rejects ends the run normally, so only parsed JSON of whatever
  // shape reaches the field reader.
  if (!arguments) return 0;
  auto values = read_fields(fields(), *arguments);
  if (values) {
    if (values->size() != fields().size()) std::abort();
    for (size_t i = 0; i < values->size(); ++i) {
      const auto& v = (*values)[i];
      // Every slot must be filled, optional fields included, and the cast needs FieldKind's
      // enumerators numbered in the order of the value's alternatives: slot 3, "cores", must hold
      // the alternative whose index equals OptU32.
      if (!v || static_cast<FieldKind>(v->index()) != fields()[i].kind) std::abort();
    }
  } else {
    // The error text goes into a JSON-RPC message: it must serialise to one line.
    std::string line = serialize(make_error(1, -32602, "failed to deserialize parameters: " + values.error()));
    if (line.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
