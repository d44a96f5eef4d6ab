#pragma once
// Pieces of the registry download that tests look at directly.
#include <string>
#include <string_view>

namespace brindlex {

// What a failed clone's output tells the user: a private repository, a host without git, a
// repository that does not exist, no network; else the output itself.
std::string clone_failure_text(std::string_view output);

}  // namespace brindlex
