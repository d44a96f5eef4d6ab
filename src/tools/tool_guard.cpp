/*
 * Awaits a tool body and turns a remote failure it hands up into an error result for the client. A
 * value that could not be quoted is dealt with first, by searching the call's arguments for the
 * text it came from; otherwise the failure kind picks the wording. The phrase table completes
 * "Could not ..." in those answers, so its entries must read as bare verb phrases.
 */
#include "tools/tool_guard.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/shell_escape.hpp"
#include "tools/confine.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;

// What each remote tool could not do; a tool missing here "run its remote commands".
constexpr std::pair<std::string_view, std::string_view> kWhat[] = {
    {"build_image", "start the image build"},
    {"check_build_status", "check the image build"},
    {"check_download_status", "check the download"},
    {"check_status", "check the run's status"},
    {"cleanup_failed", "clean up the run"},
    {"configure_input", "open the input editor for the pipeline"},
    {"create_symlink", "create the symbolic link"},
    {"delete_pipeline", "delete the pipeline"},
    {"download_pipeline", "download the pipeline onto it"},
    {"download_results", "download the results"},
    {"dry_run", "make the dry run"},
    {"execute_pipeline", "start the pipeline run"},
    {"list_files", "list the files"},
    {"list_running_pipelines", "list the running pipelines"},
    {"mount_s3_bucket", "mount the S3 bucket"},
    {"prepare_input", "prepare the input"},
    {"read_file", "read the file"},
    {"remove_input", "remove the input"},
    {"remove_symlink", "remove the symbolic link"},
    {"review_pipeline", "review the pipeline"},
    {"show_results", "collect the results"},
    {"upload_pipeline", "read the pipeline's files for the upload"},
    {"validate_pipeline", "validate the pipeline"},
    {"write_file", "write the file"},
};

std::string_view what_tool_does(std::string_view tool) {
  for (auto [name, what] : kWhat)
    if (name == tool) return what;
  return "run its remote commands";
}

// Looks both ways because a command value may be built from the argument or cut out of it: "a\nb"
// is found inside "/data/a\nb". Without the line break test, a harmless argument such as "data"
// would be blamed for that same value.
bool names(std::string_view text, std::string_view value) {
  return holds_line_break_or_nul(text) && (value.find(text) != std::string_view::npos ||
                                           text.find(value) != std::string_view::npos);
}

// The argument whose text the unquotable value came from: its field and that text.
std::optional<std::pair<std::string, std::string>> source_argument(const json& arguments, std::string_view value) {
  // Only an object has field names to report.
  if (!arguments.is_object()) return std::nullopt;
  // The first match wins, and the search goes one level into lists and maps, not deeper.
  for (const auto& [field, v] : arguments.items()) {
    if (v.is_string() && names(v.get_ref<const std::string&>(), value))
      return std::pair{field, v.get<std::string>()};
    if (v.is_array())
      for (const auto& entry : v)
        if (entry.is_string() && names(entry.get_ref<const std::string&>(), value))
          return std::pair{field, entry.get<std::string>()};
    if (v.is_object())
      for (const auto& [key, entry] : v.items()) {
        // A map key can be at fault as well; the answer then pairs the outer field with the key's
        // own text.
        if (names(key, value)) return std::pair{field, key};
        if (entry.is_string() && names(entry.get_ref<const std::string&>(), value))
          return std::pair{field, entry.get<std::string>()};
      }
  }
  // Reached when no argument matches, for instance when the value came from elsewhere; the caller
  // then says "a value".
  return std::nullopt;
}

}  // namespace

std::string unquotable_answer(const json& arguments, std::string_view value) {
  if (auto source = source_argument(arguments, value)) return line_break_refusal(source->first, source->second);
  return line_break_refusal("a value", value);
}

std::vector<std::string_view> tools_saying_what_they_do() {
  std::vector<std::string_view> names;
  for (auto [name, what] : kWhat) names.push_back(name);
  return names;
}

std::string unreachable_answer(std::string_view tool, std::string_view error) {
  return fmt::format(
      "Cannot reach the analysis machine: {}\nCould not {}: nothing was observed there, so no outcome is known. Check "
      "that the analysis machine is running and that its connection settings in the Brindlex app are right, then try "
      "again.",
      error, what_tool_does(tool));
}

std::string refused_answer(std::string_view tool, std::string_view error) {
  return fmt::format(
      "The analysis machine does not run commands for this account: {}\nCould not {}: nothing ran there, so no "
      "outcome is known. Check the account's login shell and any ForceCommand in the SSH server's settings, then try "
      "again.",
      error, what_tool_does(tool));
}

// The name and arguments are taken by value so that the coroutine owns them: both are read after
// the await, when a caller's temporaries could be gone.
boost::asio::awaitable<mcp::ToolOutcome> guarded_tool_call(std::string tool, json arguments, ToolSet::Outcome call) {
  ToolSet::Answer answer = co_await std::move(call);
  if (answer) co_return std::move(*answer);
  const RemoteFailure& failure = answer.error();
  // Tested before the kind, so an unquotable value gets the answer naming its argument whatever
  // kind the failure carries.
  if (failure.unquotable) co_return mcp::ToolResult::error(unquotable_answer(arguments, *failure.unquotable));
  switch (failure.kind) {
    case SshFailureKind::never_ran:
      co_return mcp::ToolResult::error(unreachable_answer(tool, failure.text));
    case SshFailureKind::refused:
      co_return mcp::ToolResult::error(refused_answer(tool, failure.text));
    // These two kinds answer with the failure's own text, without the "Could not" sentence.
    case SshFailureKind::failed:
    case SshFailureKind::lost:
      break;
  }
  co_return mcp::ToolResult::error(failure.text);
}

}  // namespace brindlex
