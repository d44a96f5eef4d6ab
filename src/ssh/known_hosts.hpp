#pragma once
// Edits of the program's own known_hosts file (beside the settings file).
#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace brindlex {

// Drops every entry recorded for host:port, so the next contact records the key it meets.
// For an address that now belongs to another machine (a cloud machine's address handed out
// again). A missing file is fine; the error is the system's message.
Result<void> forget_known_host(std::string_view host, std::uint16_t port = 22);

}  // namespace brindlex
