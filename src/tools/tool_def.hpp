#pragma once
// One tool as the server publishes it, defined as one row beside the tool's body:
//
//   ToolSet::Outcome build_image(const ToolSet& tools, const BuildParams& params) { ... }
//   const ToolDef build_image_tool = tool<&build_image>("build_image");
//
// The row names the tool; its description is tools/descriptions/tools/<name>.txt, the input
// schema that of the body's record (or the empty object for a body without one), and its handler
// reads the client's arguments into the record before the body runs. A body that reports its
// progress takes the call's mcp::Progress as a third argument:
//
//   ToolSet::Outcome execute_pipeline(const ToolSet&, const ExecuteParams&, const mcp::Progress&);
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>

#include "mcp/params.hpp"
#include "mcp/server_handler.hpp"
#include "mcp/tool.hpp"
#include "tools/descriptions.hpp"
#include "tools/tool_set.hpp"

namespace brindlex {

struct ToolDef {
  using Handler = ToolSet::Outcome (*)(const ToolSet&, nlohmann::json, mcp::Progress);
  std::string_view name;
  std::shared_ptr<const nlohmann::json> (*schema)();
  Handler handler;
};

// The schema of the tools that take no arguments.
std::shared_ptr<const nlohmann::json> empty_input_schema();

namespace tool_detail {

// Parameterless tools ignore whatever arguments came.
template <ToolSet::Outcome (*Body)(const ToolSet&)>
ToolSet::Outcome without_record(const ToolSet& tools, nlohmann::json, mcp::Progress) {
  co_return co_await Body(tools);
}

template <class Body>
struct RecordOf;
template <class R>
struct RecordOf<ToolSet::Outcome (*)(const ToolSet&, const R&)> {
  using type = R;
  static constexpr bool reports = false;
};
template <class R>
struct RecordOf<ToolSet::Outcome (*)(const ToolSet&, const R&, const mcp::Progress&)> {
  using type = R;
  static constexpr bool reports = true;
};
template <>
struct RecordOf<ToolSet::Outcome (*)(const ToolSet&)> {
  using type = void;
  static constexpr bool reports = false;
};

// Reads the record, then runs the body, with the call's progress where the body reports it.
template <auto Body>
ToolSet::Outcome with_record(const ToolSet& tools, nlohmann::json arguments, mcp::Progress progress) {
  using Of = RecordOf<decltype(Body)>;
  auto record = mcp::read_params<typename Of::type>(std::move(arguments));
  if (!record) co_return mcp::ToolOutcome(mcp::deserialize_error(record.error()));
  if constexpr (Of::reports)
    co_return co_await Body(tools, *record, progress);
  else
    co_return co_await Body(tools, *record);
}

}  // namespace tool_detail

template <auto Body>
constexpr ToolDef tool(std::string_view name) {
  using Of = tool_detail::RecordOf<decltype(Body)>;
  using R = typename Of::type;
  if constexpr (std::is_void_v<R>)
    return ToolDef{name, &empty_input_schema, &tool_detail::without_record<Body>};
  else
    return ToolDef{name, &mcp::input_schema<R>, &tool_detail::with_record<Body>};
}

}  // namespace brindlex
