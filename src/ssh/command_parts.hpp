#pragma once
// One remote command made of parts run one after another, each ended by a boundary line
// "{boundary} {status}" that carries its exit status, so that one round trip does the work of
// several: the line each part's end prints, and the reader that splits such an output again.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// What one part printed (as the host sent it, before cleaning) and its exit status; -1 when its
// status could not be read.
struct CommandPart {
  std::string text;
  int status = 0;
};

// The shell line that ends a part: a line feed, then "{boundary} {status}" on a line of its own;
// `status` is a shell word ("\"$?\"", "0").
std::string end_of_part(std::string_view boundary, std::string_view status);

// The parts of such an output, in order, at most `most` of them; fewer when it was cut short. An
// empty first part leaves its boundary first (the output arrives trimmed). `rest` (when given)
// receives what follows the last boundary read.
std::vector<CommandPart> read_command_parts(std::string_view output, std::string_view boundary,
                                            std::size_t most = std::numeric_limits<std::size_t>::max(),
                                            std::string_view* rest = nullptr);

}  // namespace brindlex
