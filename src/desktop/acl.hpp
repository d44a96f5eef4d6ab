#pragma once
// What the page may ask of the shell itself ("plugin:..." commands): a fixed permission table for
// the window "main" and content served from the packed front end, and the opener's address rule.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brindlex::desktop {

// The number of granted "plugin:{plugin}|{command}" keys.
std::size_t permission_count();

// Ok for an allowed built-in command; "Command {} not allowed by ACL" otherwise. `own_content` is
// true when the sending page came from the packed front end.
Result<void> authorise_builtin(std::string_view command, std::string_view window_label, bool own_content);

// The opener's scope: mailto:, tel:, http:// or https:// followed by a word character and more.
bool open_allowed(std::string_view address);

}  // namespace brindlex::desktop
