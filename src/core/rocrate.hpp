#pragma once
// Reads the few facts the system needs from a pipeline's "ro-crate-metadata.json".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace brindlex {

struct PipelineMetadata {
  std::string name;
  std::string description;
  std::string version = "1.0.0";
  std::string author;
  std::vector<std::string> tools;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> keywords;
  std::optional<std::string> based_on;

  bool operator==(const PipelineMetadata&) const = default;
};

// Lenient: fails only with "Invalid JSON: {}", "Missing @graph array" or
// "Missing Dataset node (@id: \"./\") in @graph"; every other missing fact takes its default.
Result<PipelineMetadata> parse_ro_crate_metadata(std::string_view content);

}  // namespace brindlex
