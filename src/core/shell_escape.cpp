#include "core/shell_escape.hpp"

namespace brindlex {

std::string shell_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\0':
      case '\n':
      case '\r':
        break;  // a quoted word cannot carry these safely
      case '\'':
        out += "'\\''";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace brindlex
