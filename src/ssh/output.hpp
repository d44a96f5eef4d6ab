#pragma once
// What a command run on the analysis machine printed and how it ended.
#include <cstdint>
#include <string>

namespace brindlex {

struct RemoteOutput {
  // Standard output when standard error is empty, standard error when standard output is empty,
  // otherwise standard output + "\n" + standard error; invalid UTF-8 replaced by U+FFFD; not
  // trimmed by the blocking calls (ssh/pool.hpp). The face (ssh/remote.hpp) passes it through
  // clean_content as well.
  std::string output;
  // The command's exit status; 0 when the server reported none. Non-zero is not an error.
  std::int32_t exit_status = 0;
  bool operator==(const RemoteOutput&) const = default;
};

}  // namespace brindlex
