/*
 * Turns down a command before any connection is tried, when the target names no host or when the
 * command or its input holds a value that cannot be quoted.
 */
#include "ssh/failure.hpp"

#include "base/shell_escape.hpp"
#include "base/clean_content.hpp"

namespace brindlex {

std::optional<RemoteFailure> refusal_before_running(const SshTarget& target, std::string_view command,
                                                    std::string_view input) {
  if (trim_unicode_space(target.host).empty())
    return RemoteFailure{SshFailureKind::never_ran,
                         "no SSH host is set (set up the SSH server or the cloud machine in the Brindlex app)", {}};
  auto value = unquotable_value(command);
  // Only a NUL can add a refusal here, and then the whole command is reported as the value.
  if (!value && command.find('\0') != std::string_view::npos) value = std::string(command);
  if (!value) value = unquotable_value(input);
  if (!value) return std::nullopt;
  return RemoteFailure{SshFailureKind::never_ran, "a value holding a line feed, carriage return or NUL cannot be quoted",
                       std::move(value)};
}

}  // namespace brindlex
