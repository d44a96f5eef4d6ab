#pragma once
// The tool set of one client and the state its tools share: the registry client (fixed at
// construction) and the settings, read afresh once per tool call and handed down to every remote
// command of that call. It is never changed after construction, so the concurrent requests of a
// client share it without a lock.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/api_client.hpp"
#include "core/config.hpp"
#include "mcp/tool.hpp"
#include "ssh/failure.hpp"

namespace brindlex {

class ToolSet {
 public:
  // Only `registry_url` of the record is used (for the registry client); every other setting is
  // read per tool call through config().
  explicit ToolSet(AppConfig config);

  const RegistryClient& registry() const { return registry_; }

  // The settings as the tools see them: loaded now, with the SSH target replaced by the cloud
  // machine when connection_type is "cloud" and cloud_provider is "aws". Never fails.
  AppConfig config() const;

  // The output directory of a run on the analysis machine: "{output base}/{run_name}".
  std::string resolve_output_dir(std::string_view run_name) const;

  // The cloud override applied to a loaded record (config() without the file read).
  static AppConfig apply_cloud_override(AppConfig config);
  // resolve_output_dir() against a given record.
  static std::string output_dir_for(const AppConfig& config, std::string_view run_name);

  // What a tool body answers (see tools/tool_def.hpp): its outcome, or the failure of a remote
  // command that could not run at all (the machine was not reached, or a value could not be
  // quoted), handed up unchanged from the face for the tool boundary to answer
  // (tools/tool_guard.hpp).
  using Answer = std::expected<mcp::ToolOutcome, RemoteFailure>;
  using Outcome = boost::asio::awaitable<Answer>;

 private:
  RegistryClient registry_;
};

}  // namespace brindlex
