#pragma once
// Records of the pipeline registry's answers, their JSON readers and the list writer.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brindlex {

// One entry of the registry's list and search answers.
struct PipelineSummary {
  std::int32_t pipeline_id = 0;
  std::string name;
  std::string description;
  std::vector<std::string> tools;
  std::vector<std::string> input_formats;
  std::vector<std::string> output_formats;
  std::vector<std::string> tags;
  std::string github_url;
  std::string author;
  std::string version;
  bool verified = false;
  std::optional<std::int32_t> forked_from;
  std::optional<std::string> created_at;

  bool operator==(const PipelineSummary&) const = default;
};

// One security finding the registry holds for a pipeline's files.
struct PipelineSecurityWarning {
  std::string file;
  std::uint32_t line = 0;
  std::string code_snippet;
  std::string concern;
  std::optional<std::string> category;

  bool operator==(const PipelineSecurityWarning&) const = default;
};

// The full record of one registered pipeline.
struct Pipeline {
  std::optional<std::int32_t> pipeline_id;
  std::string name;
  std::string description;
  std::vector<std::string> tools;
  std::vector<std::string> input_formats;
  std::vector<std::string> output_formats;
  std::vector<std::string> tags;
  std::string github_url;
  nlohmann::json metadata_json;  // held as read, never interpreted
  std::string author;
  std::string version;
  bool verified = false;
  std::optional<std::int32_t> forked_from;
  std::vector<PipelineSecurityWarning> security_warnings;
  std::optional<std::string> git_tag;
  std::optional<std::string> commit_sha;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const Pipeline&) const = default;
};

// Reads one `Pipeline` from a response body: exactly one JSON value (only JSON white space after
// it), no byte-order mark, nesting at most 128 levels, no known key twice in one record.
// The error names the cause ("missing field `name`", "duplicate field `tags`", "invalid type: ...").
Result<Pipeline> read_pipeline(std::string_view body);

// Reads a JSON array of `PipelineSummary` from a response body under the same rules; one bad
// element fails the whole list.
Result<std::vector<PipelineSummary>> read_pipeline_summaries(std::string_view body);

// Writes summaries as a JSON array pretty-printed with two-space indentation; `forked_from` and
// `created_at` are left out when they hold no value. Never fails.
std::string write_pipeline_summaries(const std::vector<PipelineSummary>& summaries);

// Parses text that must be exactly one JSON value (only JSON white space after it, no byte-order
// mark, nesting at most 128 levels). Keys repeated in one object keep the last value. The error
// is the reader's description of the fault.
Result<nlohmann::json> parse_json_value(std::string_view text);

}  // namespace brindlex
