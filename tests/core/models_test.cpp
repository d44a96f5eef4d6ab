/*
 * Feeds registry JSON to read_pipeline_summaries and read_pipeline and checks the resulting
 * records as well as the exact wording of errors. Two complete bodies, kSummary and kPipeline, are
 * the base; summary_with and pipeline_with change one key, so a case built that way differs from a
 * valid body in one place. The writer is compared with a full literal and its output is then read
 * back, which ties it to what the reader accepts. The u32 range and the nesting depth are tried on
 * both sides of their limits.
 */
#include "core/models.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

// One object, not a list: tests wrap it in brackets before they pass it to the list reader. All
// thirteen summary fields are present, so removing a key tests just that key.
const std::string kSummary = R"({"pipeline_id": 7, "name": "rnaseq", "description": "RNA-seq",
  "tools": ["star", "salmon"], "input_formats": ["fastq"], "output_formats": ["bam", "tsv"],
  "tags": ["rna"], "github_url": "https://github.com/o/r", "author": "ann", "version": "1.2.0",
  "verified": true, "forked_from": 3, "created_at": "2024-01-02T03:04:05Z"})";

// A summary object with one key replaced (or removed when `value` is empty).
std::string summary_with(const std::string& key, const std::string& value) {
  auto j = nlohmann::ordered_json::parse(kSummary);
  // The value is parsed as JSON, so a string needs its own quotes: "7" sets a number and "\"7\""
  // sets a string. An empty argument means removal, not an empty string.
  if (value.empty())
    j.erase(key);
  else
    j[key] = nlohmann::ordered_json::parse(value);
  return j.dump();
}

const std::string kPipeline = R"({"pipeline_id": 9, "name": "wgs", "description": "d", "tools": [],
  "input_formats": ["bam"], "output_formats": [], "tags": [], "github_url": "https://github.com/o/r/tree/main/wgs",
  "metadata_json": {"b": 1, "a": [true, null]}, "author": "bo", "version": "2.0.0", "verified": false,
  "security_warnings": [{"file": "run.sh", "line": 12, "code_snippet": "curl x | sh", "concern": "pipes to shell",
  "category": "exec"}, {"file": "a", "line": 0, "code_snippet": "", "concern": "c"}],
  "git_tag": "wgs/v2.0.0", "commit_sha": "abc", "created_at": "t1", "updated_at": "t2"})";

// Works like summary_with, but on the full record. Removing a key and then inserting raw text
// after the opening brace lets a test supply JSON that a parsed object could not hold, such as
// repeated keys.
std::string pipeline_with(const std::string& key, const std::string& value) {
  auto j = nlohmann::ordered_json::parse(kPipeline);
  if (value.empty())
    j.erase(key);
  else
    j[key] = nlohmann::ordered_json::parse(value);
  return j.dump();
}

TEST(RegistryRecords, ReadsSummaryList) {
  // White space on either side of the list is allowed, including carriage return, line feed and
  // tab.
  auto list = read_pipeline_summaries("[" + kSummary + "]\r\n\t ");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto& s = list->at(0);
  EXPECT_EQ(s.pipeline_id, 7);
  EXPECT_EQ(s.name, "rnaseq");
  EXPECT_EQ(s.tools, (std::vector<std::string>{"star", "salmon"}));
  EXPECT_EQ(s.output_formats, (std::vector<std::string>{"bam", "tsv"}));
  EXPECT_TRUE(s.verified);
  EXPECT_EQ(s.forked_from, 3);
  EXPECT_EQ(s.created_at, "2024-01-02T03:04:05Z");

  auto empty = read_pipeline_summaries(" [] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RegistryRecords, SummaryOptionalAndUnknownKeys) {
  // An absent forked_from and an explicit null must both read as no value.
  for (const auto& body : {summary_with("forked_from", "") , summary_with("forked_from", "null")}) {
    auto j = nlohmann::ordered_json::parse(body);
    j.erase("created_at");
    j["downloads"] = {{"deep", {1, 2, {{"x", nullptr}}}}};  // unknown keys are skipped
    auto list = read_pipeline_summaries("[" + j.dump() + "]");
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE(list->at(0).forked_from);
    EXPECT_FALSE(list->at(0).created_at);
    // Writing the list back shows that optional fields without a value are left out rather than
    // written as null, and that unknown keys are not carried along.
    auto written = write_pipeline_summaries(*list);
    EXPECT_EQ(written.find("forked_from"), std::string::npos);
    EXPECT_EQ(written.find("created_at"), std::string::npos);
    EXPECT_EQ(written.find("downloads"), std::string::npos);
  }
}

TEST(RegistryRecords, SummaryListErrors) {
  // Messages are compared in full, so a change of wording breaks these cases. Numbers are not
  // converted: 2.0 is refused for an i32 although it is whole, 1 is no boolean, and 2147483648 is
  // one above the i32 maximum. The repeated name is reported even though other required keys are
  // absent as well, and one bad element fails the whole list after a good one.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"[" + summary_with("pipeline_id", "") + "]", "missing field `pipeline_id`"},
      {"[" + summary_with("tags", "null") + "]", "invalid type: null, expected a sequence"},
      {"[" + summary_with("name", "null") + "]", "invalid type: null, expected a string"},
      {"[" + summary_with("tags", "[\"a\", 1]") + "]", "invalid type: integer `1`, expected a string"},
      {"[" + summary_with("pipeline_id", "2.0") + "]", "invalid type: floating point `2.0`, expected i32"},
      {"[" + summary_with("pipeline_id", "2147483648") + "]", "invalid value: integer `2147483648`, expected i32"},
      {"[" + summary_with("pipeline_id", "\"7\"") + "]", "invalid type: string \"7\", expected i32"},
      {"[" + summary_with("verified", "1") + "]", "invalid type: integer `1`, expected a boolean"},
      {"[" + summary_with("forked_from", "\"x\"") + "]", "invalid type: string \"x\", expected i32"},
      {R"([{"name": "a", "name": "b"}])", "duplicate field `name`"},
      {"[1]", "invalid type: integer `1`, expected struct PipelineSummary"},
      {"[" + kSummary + ", 5]", "invalid type: integer `5`, expected struct PipelineSummary"},
      {kSummary, "invalid type: map, expected a sequence"},
      {R"([[7, "n"]])", "invalid length 2, expected struct PipelineSummary with 13 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_pipeline_summaries(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Syntax faults: no value, trailing value, byte-order mark.
  for (std::string body : {"", "[] []", "[]x", "\xEF\xBB\xBF[]", "[", "nul"})
    EXPECT_FALSE(read_pipeline_summaries(body)) << body;
  // An unknown key may repeat; only known keys may not.
  auto j = summary_with("pipeline_id", "1");
  // The text goes in at index 1, right after the opening brace, because a parsed object would keep
  // just one of the two keys.
  j.insert(1, R"("extra": 1, "extra": 2, )");
  EXPECT_TRUE(read_pipeline_summaries("[" + j + "]"));
}

TEST(RegistryRecords, ReadsPipeline) {
  auto p = read_pipeline(kPipeline);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->pipeline_id, 9);
  EXPECT_EQ(p->name, "wgs");
  // The expected object names its keys in the other order; nlohmann::json sorts keys, so the order
  // of the source text plays no part.
  EXPECT_EQ(p->metadata_json, nlohmann::json::parse(R"({"a": [true, null], "b": 1})"));
  ASSERT_EQ(p->security_warnings.size(), 2u);
  EXPECT_EQ(p->security_warnings[0],
            (PipelineSecurityWarning{"run.sh", 12, "curl x | sh", "pipes to shell", "exec"}));
  EXPECT_FALSE(p->security_warnings[1].category);
  EXPECT_EQ(p->git_tag, "wgs/v2.0.0");
  EXPECT_EQ(p->commit_sha, "abc");
  EXPECT_EQ(p->updated_at, "t2");

  // A missing security_warnings key reads as an empty list, while an explicit null for it is an
  // error in PipelineErrors.
  auto no_warnings = read_pipeline(pipeline_with("security_warnings", ""));
  ASSERT_TRUE(no_warnings) << no_warnings.error();
  EXPECT_TRUE(no_warnings->security_warnings.empty());

  // The opposite holds for metadata_json: null is a valid value, but the key itself must be
  // present.
  auto null_meta = read_pipeline(pipeline_with("metadata_json", "null"));
  ASSERT_TRUE(null_meta) << null_meta.error();
  EXPECT_TRUE(null_meta->metadata_json.is_null());

  // The id is optional in the full record, whereas a summary without pipeline_id is refused.
  auto no_id = read_pipeline(pipeline_with("pipeline_id", ""));
  ASSERT_TRUE(no_id) << no_id.error();
  EXPECT_FALSE(no_id->pipeline_id);

  // Repeated keys inside the untyped metadata keep the last value.
  auto dup_meta = read_pipeline(pipeline_with("metadata_json", "") .insert(1, R"("metadata_json": {"k": 1, "k": 2}, )"));
  ASSERT_TRUE(dup_meta) << dup_meta.error();
  EXPECT_EQ(dup_meta->metadata_json, nlohmann::json({{"k", 2}}));
}

TEST(RegistryRecords, PipelineErrors) {
  // Splices the text into a warning unquoted, so a caller can try integers at and beyond the ends
  // of the u32 range.
  auto warning = [](const std::string& line) {
    return pipeline_with("security_warnings", R"([{"file": "f", "line": )" + line +
                                                  R"(, "code_snippet": "s", "concern": "c"}])");
  };
  struct Case {
    std::string body, error;
  } cases[] = {
      {pipeline_with("security_warnings", "null"), "invalid type: null, expected a sequence"},
      {pipeline_with("metadata_json", ""), "missing field `metadata_json`"},
      {pipeline_with("github_url", ""), "missing field `github_url`"},
      {warning("-1"), "invalid value: integer `-1`, expected u32"},
      {warning("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {pipeline_with("security_warnings", R"([{"file": "f", "line": 1, "concern": "c"}])"),
       "missing field `code_snippet`"},
      {pipeline_with("security_warnings", "[3]"), "invalid type: integer `3`, expected struct PipelineSecurityWarning"},
      {"[]", "invalid length 0, expected struct Pipeline with 18 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct Pipeline"},
  };
  for (const auto& c : cases) {
    auto r = read_pipeline(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // 4294967295 is the largest u32; 4294967296 is refused in the table above.
  EXPECT_TRUE(read_pipeline(warning("4294967295")));
  EXPECT_FALSE(read_pipeline(kPipeline + " {}"));  // a second value is trailing characters
  EXPECT_TRUE(read_pipeline(kPipeline + " \n\t\r"));
}

TEST(RegistryRecords, NestingLimit) {
  // Builds depth - 1 nested arrays as metadata. With the record's own object around them the total
  // is depth, so nested(128) holds 127 arrays.
  auto nested = [](int depth) {
    return pipeline_with("metadata_json", "") .insert(1, "\"metadata_json\": " + std::string(depth - 1, '[') +
                                                          std::string(depth - 1, ']') + ", ");
  };
  EXPECT_TRUE(read_pipeline(nested(128)));   // the record itself is the first level
  EXPECT_FALSE(read_pipeline(nested(129)));
  // Input this deep must come back as an error; a parser that recursed once per bracket without a
  // limit could exhaust the stack.
  EXPECT_FALSE(parse_json_value(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(RegistryRecords, PositionalForm) {
  // Records may also come as arrays, with the fields in order. Thirteen values are given here and
  // the message says 14, so that number is not a plain count of the values present.
  auto p = read_pipeline(R"([1, "n", "d", [], [], [], [], "g", null, "a", "v", true, null])");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "invalid length 14, expected struct Pipeline with 18 elements");
  // All thirteen positions are filled, and the optional last two hold null.
  auto list = read_pipeline_summaries(R"([[5, "n", "d", ["t"], [], [], [], "g", "a", "v", false, null, null]])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->at(0).pipeline_id, 5);
  EXPECT_EQ(list->at(0).tools, std::vector<std::string>{"t"});
}

TEST(RegistryRecords, WritesSummariesExactly) {
  EXPECT_EQ(write_pipeline_summaries({}), "[]");
  // The two records cover both forms: a sets the optional fields and b leaves them unset, so
  // forked_from and created_at are absent from its object. The literal fixes key order, two-space
  // indentation, escaping and the one-line form of empty arrays.
  PipelineSummary a;
  a.pipeline_id = -4;
  a.name = "a \"q\"\n";
  a.tools = {"x"};
  a.verified = true;
  a.forked_from = 2;
  a.created_at = "now";
  PipelineSummary b;
  b.name = "b";
  EXPECT_EQ(write_pipeline_summaries({a, b}), R"([
  {
    "pipeline_id": -4,
    "name": "a \"q\"\n",
    "description": "",
    "tools": [
      "x"
    ],
    "input_formats": [],
    "output_formats": [],
    "tags": [],
    "github_url": "",
    "author": "",
    "version": "",
    "verified": true,
    "forked_from": 2,
    "created_at": "now"
  },
  {
    "pipeline_id": 0,
    "name": "b",
    "description": "",
    "tools": [],
    "input_formats": [],
    "output_formats": [],
    "tags": [],
    "github_url": "",
    "author": "",
    "version": "",
    "verified": false
  }
])");
  // Invalid UTF-8 in a text does not make writing fail.
  b.name = "\xFF";
  // By default nlohmann's dump() throws on such bytes. The check asks just for some output and
  // does not fix what takes the place of the bad byte.
  EXPECT_FALSE(write_pipeline_summaries({b}).empty());
}

TEST(RegistryRecords, WrittenListReadsBack) {
  // One record has forked_from and the other lacks it, so both a written and an omitted optional
  // must survive the round trip.
  auto list = read_pipeline_summaries("[" + kSummary + "," + summary_with("forked_from", "") + "]");
  ASSERT_TRUE(list);
  auto again = read_pipeline_summaries(write_pipeline_summaries(*list));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *list);
}

}  // namespace
}  // namespace brindlex
