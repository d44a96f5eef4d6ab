#pragma once
// The input editor's view of a pipeline's config.yaml: top-level "key: value" lines become form
// fields, and an edited value is written back into the very line it came from. The text is
// walked line by line, never loaded into a YAML document, so comments, order and nested blocks
// stay as they are. Pure functions over text.
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex::viewer {

struct InputConfigField {
  std::string key;
  std::string value;
  bool is_file = false;
  std::string type;  // "string", "int", "float", "bool"
  bool required = false;
  std::string description;
  // The value is not a plain one-line scalar (it heads a block, is a flow or block scalar, an
  // anchor, alias or tag, or a quoted text with escapes): shown, never written back.
  bool read_only = false;
};

// {"description", "is_file", "key", "read_only", "required", "type", "value"} (sorted keys).
nlohmann::json to_json(const InputConfigField& field);

std::vector<InputConfigField> input_parse_config_fields(std::string_view content,
                                                        const std::map<std::string, std::string>& descriptions);

// (value, comment) of a value part: a leading double-quoted text keeps its quotes; otherwise the
// first "#" starts the comment.
std::pair<std::string, std::string> input_split_inline_comment(std::string_view text);

// The YAML scalar to write for an edited value: the value itself when it is a valid int, float or
// bool text of that type, else input_dquote of it.
std::string input_format_value(std::string_view value, std::string_view type);

// The YAML double-quoted form. Backslash and double quote are escaped, and so is every control
// character (line feed as \n, and so on), so a written value always stays on its own line.
std::string input_dquote(std::string_view text);

// The content with the first top-level line of `key` given the new value text (its inline
// comment kept). Every other byte stays: line ends (LF or CRLF) and a final line feed included.
// Unchanged when the key has no such line.
std::string input_set_yaml_value(std::string_view content, std::string_view key, std::string_view value_text);

bool is_integer_text(std::string_view v);
bool is_float_text(std::string_view v);

}  // namespace brindlex::viewer
