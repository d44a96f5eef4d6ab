#pragma once
// Edits one member of an object inside a JSON document's text and leaves every other byte as it
// was: the files of AI applications that hold much more than their servers (their own settings,
// history, other servers in the user's order and layout) stay as their owners wrote them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace brindlex::json_edit {

// Sets top-level[`object_key`][`member`] to `value`: an existing member keeps its place and gets
// the new value (later duplicates of it go), a new one is added at the end of the object, and an
// absent `object_key` object is added at the end of the top level. New text follows the layout
// around it (its indentation, or one line when the object is on one line). Errors: the text is no
// JSON object, `object_key` is there more than once or is no object.
Result<std::string> set_member(std::string_view text, std::string_view object_key, std::string_view member,
                               const nlohmann::ordered_json& value);

// Removes every top-level[`object_key`][`member`] with its separator; an object left empty stays
// as "{}". Text without the member comes back unchanged. Errors as for set_member.
Result<std::string> remove_member(std::string_view text, std::string_view object_key, std::string_view member);

}  // namespace brindlex::json_edit
