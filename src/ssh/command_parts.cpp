/*
 * Writes the shell line that closes one part of a remote command and splits the joined output
 * again at such lines; both sides must be given the same boundary, and no part may print it at the
 * start of a line.
 */
#include "ssh/command_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace brindlex {

std::string end_of_part(std::string_view boundary, std::string_view status) {
  // The boundary must hold no single quote; the status stays outside the quotes so that the remote
  // shell expands it.
  return fmt::format("printf '\\n%s %s\\n' '{}' {}\n", boundary, status);
}

std::vector<CommandPart> read_command_parts(std::string_view output, std::string_view boundary, std::size_t most,
                                            std::string_view* rest) {
  std::vector<CommandPart> parts;
  const std::string marker = "\n" + std::string(boundary) + " ";
  std::size_t at = 0;
  while (at <= output.size() && parts.size() < most) {
    std::size_t m = 0, digits = 0;
    if (at == 0 && output.starts_with(std::string_view(marker).substr(1))) {
      digits = marker.size() - 1;
    } else if (m = output.find(marker, at); m != std::string_view::npos) {
      digits = m + marker.size();
    } else {
      break;
    }
    const std::size_t eol = std::min(output.find('\n', digits), output.size());
    const std::string_view status = output.substr(digits, eol - digits);
    int value = -1;
    if (auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), value);
        ec != std::errc() || end != status.data() + status.size())
      value = -1;
    // With boundary B, "hi\nB 0\n" gives m = 2, digits = 5 and eol = 6: text "hi", status 0, next
    // part at 7.
    parts.push_back({std::string(output.substr(at, m - at)), value});
    at = eol + 1;
  }
  if (rest) *rest = at < output.size() ? output.substr(at) : std::string_view();
  return parts;
}

}  // namespace brindlex
