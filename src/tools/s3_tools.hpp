#pragma once
// mount_s3_bucket: an S3 bucket mounted read-only on the cloud machine.
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct MountS3Params {
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  static const mcp::RecordDef<MountS3Params>& def();
};

ToolSet::Outcome mount_s3_bucket(const ToolSet& tools, const MountS3Params& params);

extern const ToolDef mount_s3_bucket_tool;

}  // namespace brindlex
