#include "ssh/remote_link.hpp"

#include <fmt/format.h>

#include "base/shell_escape.hpp"

namespace brindlex {

std::string link_check_command(std::string_view link) {
  return fmt::format(
      "if test -e {0} && ! test -L {0}; then if test -d {0}; then echo 'a directory'; elif test -f {0}; then "
      "echo 'a regular file'; else echo 'not a symbolic link'; fi; exit {1}; fi",
      quote_path(link), kLinkRefusedStatus);
}

std::string link_command(std::string_view source, std::string_view link) {
  // The source is the link's text, kept as given; "--" keeps ln from reading it as an option.
  return fmt::format("{}; ln -sfn -- {} {}", link_check_command(link), quote_word(source), quote_path(link));
}

std::string link_refusal(std::string_view link, std::string_view kind) {
  return fmt::format(
      "Refused: '{}' already exists and is {}; only an existing symbolic link is replaced. Remove it or choose "
      "another name first.",
      link, kind);
}

}  // namespace brindlex
