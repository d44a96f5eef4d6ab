#include "tools/brindlex_server.hpp"

// Tools whose families have not moved in yet answer with an error result.
namespace brindlex {
namespace {

mcp::ToolOutcome not_available(const char* tool) {
  return mcp::ToolResult::error(std::string(tool) + " is not available yet");
}

}  // namespace

BrindlexServer::Outcome BrindlexServer::publish_pipeline(const PublishPipelineParams&) const { co_return not_available("publish_pipeline"); }

}  // namespace brindlex
