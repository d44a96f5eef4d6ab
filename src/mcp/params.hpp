#pragma once
// Tool parameter records: a struct plus one field table drives both the argument reader and the
// input-schema generator, so a record is declared exactly once.
//
//   struct BuildParams {
//     std::string pipeline_dir;
//     std::string image_name;
//     static const mcp::RecordDef<BuildParams>& def();
//   };
//   const mcp::RecordDef<BuildParams>& BuildParams::def() {
//     static const mcp::RecordDef<BuildParams> d{"BuildParams", {
//         {"pipeline_dir", &BuildParams::pipeline_dir, "Path to the pipeline directory"},
//         {"image_name", &BuildParams::image_name, "Docker image name"}}};
//     return d;
//   }
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace brindlex::mcp {

using TextMap = std::map<std::string, std::string>;

// The field kinds, in the order of the member-pointer variant below.
enum class FieldKind { Text, OptText, OptBool, OptU32, I32, OptI32, I64, TextList, TextMap };

template <class R>
using MemberPtr = std::variant<std::string R::*, std::optional<std::string> R::*, std::optional<bool> R::*,
                               std::optional<uint32_t> R::*, int32_t R::*, std::optional<int32_t> R::*,
                               int64_t R::*, std::vector<std::string> R::*, TextMap R::*>;

enum class Default { None, Declared };

template <class R>
struct FieldDef {
  const char* name;
  MemberPtr<R> member;
  const char* description;
  // Declared defaults appear in the schema ("default": null, or {} for a map) and make a map optional.
  Default default_ = Default::None;

  FieldKind kind() const { return static_cast<FieldKind>(member.index()); }
};

template <class R>
struct RecordDef {
  const char* name;
  std::vector<FieldDef<R>> fields;
};

// Type-erased view used by the non-template reader and schema generator.
struct FieldInfo {
  std::string name;
  FieldKind kind;
  std::string description;
  bool declared_default;
};
bool is_optional_kind(FieldKind kind);
bool is_required(const FieldInfo& field);

// A value read from JSON for one field.
using FieldValue = std::variant<std::string, std::optional<std::string>, std::optional<bool>, std::optional<uint32_t>,
                                int32_t, std::optional<int32_t>, int64_t, std::vector<std::string>, TextMap>;

// Reads `arguments` (null counts as {}) against the fields: members visited in byte order of their
// keys, unknown keys skipped, first bad value or else first missing required field reported.
// The error is the bare reading text ("missing field `x`", "invalid type: ..., expected ...").
// With `take`, texts are moved out of `arguments` (which must not be const) rather than copied.
Result<std::vector<std::optional<FieldValue>>> read_fields(const std::vector<FieldInfo>& fields,
                                                           const nlohmann::json& arguments, bool take = false);

// JSON Schema (draft 2020-12, "nullable" form) of a record.
nlohmann::json make_schema(const std::string& record_name, const std::vector<FieldInfo>& fields);

template <class R>
std::vector<FieldInfo> field_infos() {
  std::vector<FieldInfo> out;
  for (const auto& f : R::def().fields)
    out.push_back(FieldInfo{f.name, f.kind(), f.description, f.default_ == Default::Declared});
  return out;
}

namespace detail {
template <class R>
Result<R> read_params(const nlohmann::json& arguments, bool take) {
  const auto& def = R::def();
  static const std::vector<FieldInfo> infos = field_infos<R>();
  auto values = read_fields(infos, arguments, take);
  if (!values) return std::unexpected(values.error());
  R record{};
  for (size_t i = 0; i < def.fields.size(); ++i) {
    auto& slot = (*values)[i];
    if (!slot) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(record.*member)>;
          record.*member = std::get<T>(std::move(*slot));
        },
        def.fields[i].member);
  }
  return record;
}
}  // namespace detail

template <class R>
Result<R> read_params(const nlohmann::json& arguments) {
  return detail::read_params<R>(arguments, false);
}
// The texts moved out of the arguments, not copied.
template <class R>
Result<R> read_params(nlohmann::json&& arguments) {
  return detail::read_params<R>(arguments, true);
}

// Built once per record and shared by every tool table.
template <class R>
std::shared_ptr<const nlohmann::json> input_schema() {
  static const auto schema = std::make_shared<const nlohmann::json>(make_schema(R::def().name, field_infos<R>()));
  return schema;
}

}  // namespace brindlex::mcp
