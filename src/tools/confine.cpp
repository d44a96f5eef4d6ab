/*
 * Checks arguments and paths before a remote command is built from them. The refusal functions
 * look at the text alone and report the first offending value. resolve_inside goes to the host: it
 * runs the command of resolve_command, reads both paths back with parse_resolved and compares them
 * with strictly_inside. Containment is judged on the resolved paths, so the path it returns, not
 * the one passed in, is the one that was checked.
 */
#include "tools/confine.hpp"
#include "core/config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/clean_content.hpp"
#include "base/shell_escape.hpp"
#include "ssh/shell_choice.hpp"
#include "tools/remote_ops.hpp"

namespace brindlex {

std::string line_break_refusal(std::string_view field, std::string_view value) {
  // The JSON dump escapes the line feed or NUL, so the refusal itself stays on one line. The
  // replace handler matters for bytes that are not valid UTF-8: the default handler would throw on
  // them.
  const std::string shown = nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format(
      "Refused: {} {} holds a line feed, carriage return or NUL character, which no remote path or name may hold",
      field, shown);
}

std::optional<std::string> option_like_refusal(std::initializer_list<NamedArgument> arguments) {
  for (const auto& [field, value] : arguments) {
    if (!option_like(value)) continue;
    const std::string shown = nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("Refused: {} {} begins with \"-\", which a command would read as an option", field, shown);
  }
  return std::nullopt;
}

std::optional<std::string> control_character_refusal(std::initializer_list<NamedArgument> arguments) {
  for (const auto& [field, value] : arguments)
    if (holds_line_break_or_nul(value)) return line_break_refusal(field, value);
  return std::nullopt;
}

std::optional<std::string> control_character_refusal(std::string_view field, const std::vector<std::string>& values) {
  for (const auto& value : values)
    if (holds_line_break_or_nul(value)) return line_break_refusal(field, value);
  return std::nullopt;
}

// npos means that no character other than "/" was found, which covers "", "/" and "///" in one
// test.
bool unusable_base(std::string_view base) { return base.find_first_not_of('/') == std::string_view::npos; }

bool strictly_inside(std::string_view target, std::string_view base) {
  if (unusable_base(base)) return false;
  // The size test comes first so that the index is in range. With base "/data", "/data/run"
  // passes, "/data" and "/data/" are too short, and "/database" fails because its character after
  // the prefix is "b".
  return target.size() > base.size() + 1 && target.starts_with(base) && target[base.size()] == '/';
}

// The parts are joined with &&, so if either path cannot be resolved nothing is printed and the
// exit status is non-zero. The base is printed first, and parse_resolved relies on that order.
std::string resolve_command(std::string_view base, std::string_view target) {
  // Each path is printed between "<" and ">" so that the trimming of command output cannot eat
  // white space that belongs to a path. Both are resolved as the shell that removes would open
  // them, never by a link's text where that names another thing to another process.
  return fmt::format("{}b=$(brindlex_realpath m {}) && t=$(brindlex_realpath m {}) && printf '<%s>\\n<%s>\\n' \"$b\" \"$t\"",
                     posix_realpath_function(), quote_path(base), quote_path(target));
}

Result<std::pair<std::string, std::string>> parse_resolved(std::string_view output) {
  // Exactly one line feed: a resolved path holding one would make the split ambiguous.
  const auto newline = output.find('\n');
  // The line feed that printf writes after the second path must already be trimmed from the
  // output, otherwise a second one is found here and the output is refused.
  if (newline == std::string_view::npos || output.find('\n', newline + 1) != std::string_view::npos)
    return fail("unexpected output of realpath: " + std::string(output));
  std::string_view first = output.substr(0, newline);
  std::string_view second = output.substr(newline + 1);
  auto unwrap = [](std::string_view line) -> Result<std::string> {
    // Three characters is the shortest form, "</>", which gives "/". The length is tested before
    // line[1] is read, and "<>" is refused, so an empty path cannot get through.
    if (line.size() < 3 || line.front() != '<' || line.back() != '>' || line[1] != '/')
      return fail("unexpected output of realpath: " + std::string(line));
    return std::string(line.substr(1, line.size() - 2));
  };
  auto base = unwrap(first);
  if (!base) return fail(base.error());
  auto target = unwrap(second);
  if (!target) return fail(target.error());
  return std::pair{std::move(*base), std::move(*target)};
}

boost::asio::awaitable<Remote<std::string>> resolve_inside(const AppConfig& config, std::string base,
                                                           std::string target) {
  if (unusable_base(base))
    co_return remote_failed(fmt::format("the base directory '{}' is empty or the root directory", base));
  auto ran = co_await remote::run(config, resolve_command(base, target));
  // This comes before the general error test: a machine that was not reached is handed up as that
  // failure, while other errors are turned into a text naming the target.
  if (unreached(ran)) co_return pass_up(ran);
  if (!ran)
    co_return remote_failed(fmt::format("cannot resolve '{}' on the remote host: {}", target, ran.error().text));
  if (ran->exit_status != 0)
    co_return remote_failed(
        fmt::format("cannot resolve '{}' on the remote host: {}", target, trim_unicode_space(ran->output)));
  auto resolved = parse_resolved(ran->output);
  if (!resolved)
    co_return remote_failed(fmt::format("cannot resolve '{}' on the remote host: {}", target, resolved.error()));
  auto& [real_base, real_target] = *resolved;
  // A base such as "/data/.." passes the first test on its text and turns out to be the root only
  // once resolved, so the test is repeated on the result.
  if (unusable_base(real_base))
    co_return remote_failed(fmt::format("the base directory '{}' resolves to the root directory", base));
  if (!strictly_inside(real_target, real_base))
    co_return remote_failed(
        fmt::format("'{}' (resolved: '{}') is not inside '{}' (resolved: '{}')", target, real_target, base, real_base));
  // The name is a structured binding to a reference, which is not moved from implicitly, hence the
  // explicit move.
  co_return std::move(real_target);
}

}  // namespace brindlex
