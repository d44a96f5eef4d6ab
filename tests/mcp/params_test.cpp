/*
 * Checks how tool arguments in JSON become a typed record, and how the same field table becomes a
 * JSON schema. AllKinds carries one table with a row for each of its fields; read_params fills the
 * record from it and input_schema describes it. The failing inputs run as a parameterized table,
 * mostly built by changing one key of a valid object, and compare the exact error text. The tests
 * after it cover successful reads, by copy and by move, then a record with nothing required, and
 * last the schema.
 */
#include "mcp/params.hpp"

#include <gtest/gtest.h>

namespace brindlex::mcp {
namespace {

using nlohmann::json;

// One record holding every field kind, so each row below exercises the real reader path.
struct AllKinds {
  // A plain member such as this one is required, while a std::optional member may be absent. The
  // name in the table row, not the member's name, is the key looked up in the arguments.
  std::string text;
  std::optional<std::string> opt_text;
  std::optional<bool> flag;
  std::optional<uint32_t> cores;
  int32_t id32 = 0;
  std::optional<int32_t> opt32;
  int64_t id64 = 0;
  std::vector<std::string> files;
  // Not an optional, yet not required either: its row says Default::Declared, so an absent key
  // leaves the map empty. An explicit null is still refused, unlike for the optional fields.
  TextMap descriptions;
  std::optional<std::string> with_default;

  // The static local is built on the first call and shared afterwards. Row order matters: it is
  // the order in which missing fields are reported, so with both id64 and files absent the error
  // names id64.
  static const RecordDef<AllKinds>& def() {
    static const RecordDef<AllKinds> d{"AllKinds",
                                       {{"text", &AllKinds::text, "A text"},
                                        {"opt_text", &AllKinds::opt_text, "Optional text"},
                                        {"flag", &AllKinds::flag, "A flag"},
                                        {"cores", &AllKinds::cores, "Cores (default: 8)"},
                                        {"id32", &AllKinds::id32, "An i32"},
                                        {"opt32", &AllKinds::opt32, "An optional i32"},
                                        {"id64", &AllKinds::id64, "An i64"},
                                        {"files", &AllKinds::files, "Files"},
                                        {"descriptions", &AllKinds::descriptions, "Map", Default::Declared},
                                        {"with_default", &AllKinds::with_default, "Declared", Default::Declared}}};
    return d;
  }
};

// Holds just the four required fields. Adding a required field to AllKinds means adding it here
// too, or the cases built on this object would report a missing field instead of their own
// problem.
json valid() { return {{"text", "t"}, {"id32", 1}, {"id64", 2}, {"files", json::array()}}; }

// Replaces or adds a single key, so that the value given is the only thing wrong with the
// arguments.
json with(std::string key, json value) {
  json j = valid();
  j[key] = std::move(value);
  return j;
}

// The label becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct ErrorCase {
  const char* label;
  json arguments;
  std::string error;
};

class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

// The error is compared as a whole, so a change to the wording, quoting or number format in the
// reader shows up here.
TEST_P(ReadErrors, ReportsTheFirstProblem) {
  auto r = read_params<AllKinds>(GetParam().arguments);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadErrors,
    ::testing::Values(
        ErrorCase{"no_arguments_first_required", json(nullptr), "missing field `text`"},
        ErrorCase{"empty_object", json::object(), "missing field `text`"},
        ErrorCase{"later_required_missing", json{{"text", "t"}, {"id32", 1}}, "missing field `id64`"},
        ErrorCase{"case_differs_is_unknown", json{{"TEXT", "t"}, {"id32", 1}, {"id64", 1}, {"files", json::array()}},
                  "missing field `text`"},
        ErrorCase{"bad_value_before_missing", json{{"id32", "x"}}, "invalid type: string \"x\", expected i32"},
        // Keys are visited in byte order: "files" comes before "text".
        ErrorCase{"sorted_key_order", json{{"text", 5}, {"files", 7}}, "invalid type: integer `7`, expected a sequence"},
        ErrorCase{"text_null", with("text", nullptr), "invalid type: null, expected a string"},
        ErrorCase{"text_bool", with("text", true), "invalid type: boolean `true`, expected a string"},
        ErrorCase{"text_array", with("text", json::array({1})), "invalid type: sequence, expected a string"},
        ErrorCase{"text_object", with("text", json::object()), "invalid type: map, expected a string"},
        ErrorCase{"opt_text_number", with("opt_text", 3), "invalid type: integer `3`, expected a string"},
        ErrorCase{"bool_from_string", with("flag", "true"), "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"u32_float", with("cores", 8.0), "invalid type: floating point `8.0`, expected u32"},
        ErrorCase{"u32_fraction", with("cores", 2.5), "invalid type: floating point `2.5`, expected u32"},
        ErrorCase{"u32_negative", with("cores", -1), "invalid value: integer `-1`, expected u32"},
        ErrorCase{"u32_too_big", with("cores", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"u32_string", with("cores", "8"), "invalid type: string \"8\", expected u32"},
        ErrorCase{"i32_too_big", with("id32", 2147483648LL), "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{"i32_too_small", with("id32", -2147483649LL), "invalid value: integer `-2147483649`, expected i32"},
        ErrorCase{"opt_i32_float", with("opt32", 1e3), "invalid type: floating point `1000.0`, expected i32"},
        ErrorCase{"i64_too_big", with("id64", 9223372036854775808ULL),
                  "invalid value: integer `9223372036854775808`, expected i64"},
        ErrorCase{"i64_huge_is_float", json::parse(R"({"text":"t","id32":1,"files":[],"id64":1e20})"),
                  "invalid type: floating point `100000000000000000000.0`, expected i64"},
        ErrorCase{"tiny_float", with("id64", 1e-7), "invalid type: floating point `0.0000001`, expected i64"},
        ErrorCase{"list_from_string", with("files", "Snakefile"),
                  "invalid type: string \"Snakefile\", expected a sequence"},
        ErrorCase{"list_element", with("files", json::array({"a", 1})), "invalid type: integer `1`, expected a string"},
        ErrorCase{"map_null", with("descriptions", nullptr), "invalid type: null, expected a map"},
        ErrorCase{"map_value", with("descriptions", json{{"threads", 4}}),
                  "invalid type: integer `4`, expected a string"},
        ErrorCase{"string_escapes", with("id32", "a\"b\\c\n\t\x01"),
                  "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\", expected i32"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReadParams, FillsEveryKindAndSkipsUnknownKeys) {
  // The braces read differently by shape: {"a", "b"} is an array of two strings, while {{"k",
  // "v"}} is an object with one member. The integers sit on the edges of their ranges, one step
  // inside the values that the error table refuses. "Text" differs from "text" in case only and
  // must not overwrite it.
  json args = {{"text", "t"},          {"opt_text", nullptr},       {"flag", false},
               {"cores", 0},           {"id32", -2147483648LL},     {"opt32", 2147483647},
               {"id64", INT64_MIN},    {"files", {"a", "b"}},       {"descriptions", {{"k", "v"}}},
               {"extra", {1, 2}},      {"Text", 1}};
  auto r = read_params<AllKinds>(args);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "t");
  // An explicit null for an optional field reads the same as an absent key.
  EXPECT_EQ(r->opt_text, std::nullopt);
  EXPECT_EQ(r->flag, false);
  // Zero must come back as a set value, distinct from the nullopt of an absent field.
  EXPECT_EQ(r->cores, 0u);
  EXPECT_EQ(r->id32, INT32_MIN);
  EXPECT_EQ(r->opt32, INT32_MAX);
  EXPECT_EQ(r->id64, INT64_MIN);
  EXPECT_EQ(r->files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->descriptions, (TextMap{{"k", "v"}}));
  EXPECT_EQ(r->with_default, std::nullopt);

  // From arguments given up, the same record, its texts moved out of them rather than copied.
  json given = args;
  // The length forces the characters onto the heap. A short string could live inside the string
  // object itself, and its address would change even when moved.
  given["text"] = std::string(100000, 'l');
  // Taken before the move and used afterwards only as an address to compare: by then the record
  // owns the buffer.
  const char* const text_bytes = given["text"].get_ref<const std::string&>().data();
  auto taken = read_params<AllKinds>(std::move(given));
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->text.data(), text_bytes);
  EXPECT_EQ(taken->text, std::string(100000, 'l'));
  // r was read from args without giving them up, so these comparisons hold the copying and the
  // moving path to the same result.
  EXPECT_EQ(taken->files, r->files);
  EXPECT_EQ(taken->descriptions, r->descriptions);
  EXPECT_EQ(taken->id64, r->id64);

  auto minimal = read_params<AllKinds>(valid());
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->descriptions.empty());
  EXPECT_EQ(minimal->cores, std::nullopt);
  EXPECT_EQ(minimal->flag, std::nullopt);
}

// Null arguments count as no arguments at all. For AllKinds that fails on the first required
// field; here nothing is required, so the read succeeds with both fields unset.
TEST(ReadParams, RecordWithoutRequiredFieldsAcceptsNothing) {
  struct Mount {
    std::optional<std::string> bucket, prefix;
    static const RecordDef<Mount>& def() {
      static const RecordDef<Mount> d{"Mount",
                                      {{"bucket", &Mount::bucket, "b", Default::Declared},
                                       {"prefix", &Mount::prefix, "p", Default::Declared}}};
      return d;
    }
  };
  auto r = read_params<Mount>(nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->bucket || r->prefix);
  // With nothing required the key is left out altogether, not written as an empty array.
  EXPECT_FALSE(input_schema<Mount>()->contains("required"));
}

TEST(InputSchema, FollowsTheFieldTable) {
  // Three rules show in this text: only non-optional fields without a declared default are listed
  // as required, optional ones are marked nullable, and only Default::Declared rows carry a
  // "default", which is {} for the map and null for the optional. The "(default: 8)" of cores is
  // plain description and adds no such key.
  json expected = json::parse(R"JSON({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "title": "AllKinds",
    "type": "object",
    "required": ["text", "id32", "id64", "files"],
    "properties": {
      "text": {"type": "string", "description": "A text"},
      "opt_text": {"type": "string", "nullable": true, "description": "Optional text"},
      "flag": {"type": "boolean", "nullable": true, "description": "A flag"},
      "cores": {"type": "integer", "format": "uint32", "minimum": 0, "nullable": true, "description": "Cores (default: 8)"},
      "id32": {"type": "integer", "format": "int32", "description": "An i32"},
      "opt32": {"type": "integer", "format": "int32", "nullable": true, "description": "An optional i32"},
      "id64": {"type": "integer", "format": "int64", "description": "An i64"},
      "files": {"type": "array", "items": {"type": "string"}, "description": "Files"},
      "descriptions": {"type": "object", "additionalProperties": {"type": "string"}, "description": "Map", "default": {}},
      "with_default": {"type": "string", "nullable": true, "description": "Declared", "default": null}
    }})JSON");
  auto schema = input_schema<AllKinds>();
  // Compares content only, as key order plays no part in json equality; the written order is
  // checked separately below.
  EXPECT_EQ(*schema, expected);
  // Sorted keys at every level, as written on the wire.
  EXPECT_EQ(schema->dump().substr(0, 12), R"({"$schema":")");
  // Built once and shared.
  EXPECT_EQ(schema.get(), input_schema<AllKinds>().get());
}

}  // namespace
}  // namespace brindlex::mcp
