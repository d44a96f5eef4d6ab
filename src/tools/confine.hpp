#pragma once
// Keeping removals inside a base directory on the analysis machine. Both paths are resolved on
// the host (symbolic links followed, missing components allowed), so "..", "//", an empty or "/"
// base and links out of the base cannot steer an "rm" or a root-run container elsewhere.
#include <boost/asio/awaitable.hpp>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/config.hpp"
#include "ssh/failure.hpp"

namespace brindlex {

struct AppConfig;

// Resolves `base` and `target` as realpath -m does (brindlex_realpath: links followed as the
// kernel follows them, missing parts kept) through one remote::run and answers the resolved
// target when it lies strictly inside the resolved base (never the base itself). Fails closed:
// an empty or all-"/" base, a base resolving to "/", a command that does not run or exits
// non-zero, or output that is not exactly two absolute paths give an error text naming the paths;
// callers put their own context in front. Nothing is run when the base is refused up front.
// A machine not reached gives the face's failure, to be handed up.
boost::asio::awaitable<Remote<std::string>> resolve_inside(const AppConfig& config, std::string base,
                                                           std::string target);

// A path or name argument and the field it came in.
struct NamedArgument {
  std::string_view field;
  std::string_view value;
};

// No value holding a line feed, carriage return or NUL can be quoted for a command line (and such
// a name would be another file on the host or on GitHub). The refusal text for the first argument
// holding one, nothing when none does: "Refused: {field} {value as JSON} holds a line feed,
// carriage return or NUL character, which no remote path or name may hold". Checked before any
// remote command or request.
std::optional<std::string> control_character_refusal(std::initializer_list<NamedArgument> arguments);
// The same for the entries of a list argument.
std::optional<std::string> control_character_refusal(std::string_view field, const std::vector<std::string>& values);
// The refusal text itself.
std::string line_break_refusal(std::string_view field, std::string_view value);

// A value that is not a path (an image name, a run name, a branch) stands where a utility reads
// options: one that begins with "-" is refused, its field named: "Refused: {field} {value as
// JSON} begins with \"-\", which a command would read as an option". Nothing when none does.
std::optional<std::string> option_like_refusal(std::initializer_list<NamedArgument> arguments);

// ---- pure pieces, exposed for tests ----

// True when the base is empty or made of "/" characters only.
bool unusable_base(std::string_view base);

// True when `target` is `base` followed by "/" and at least one more character. Both are taken as
// already resolved (absolute, no trailing "/"); a base of "/" holds nothing.
bool strictly_inside(std::string_view target, std::string_view base);

// The command resolve_inside runs, and the reading of its output: {resolved base, resolved target}.
std::string resolve_command(std::string_view base, std::string_view target);
Result<std::pair<std::string, std::string>> parse_resolved(std::string_view output);

}  // namespace brindlex
