/*
 * Pairs each tool's parameter record, whose static def() gives the mcp layer its record
 * definition, with a function that takes the tool set and one filled record and returns an
 * outcome.
 */
#pragma once
// The result view and input editor hand-off tools: show_results and configure_input.
#include <optional>
#include <string>

#include "mcp/params.hpp"
#include "tools/tool_def.hpp"

namespace brindlex {

struct ShowResultsParams {
  std::string path;
  // Optional fields keep "not given" apart from an empty string; only path is a plain string.
  std::optional<std::string> filter;
  std::optional<std::string> reference;
  std::optional<std::string> pipeline_viewer;
  static const mcp::RecordDef<ShowResultsParams>& def();
};

struct ConfigureInputParams {
  std::string image_name;
  mcp::TextMap descriptions;
  static const mcp::RecordDef<ConfigureInputParams>& def();
};

ToolSet::Outcome show_results(const ToolSet& tools, const ShowResultsParams& params);
ToolSet::Outcome configure_input(const ToolSet& tools, const ConfigureInputParams& params);

extern const ToolDef show_results_tool;
extern const ToolDef configure_input_tool;

}  // namespace brindlex
