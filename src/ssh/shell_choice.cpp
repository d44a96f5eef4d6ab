#include "ssh/shell_choice.hpp"

#include "base/shell_escape.hpp"

namespace brindlex {

namespace {

// The login shell's own output goes to a pipe until the command text starts: a \001 on fd 5
// says it did, then the shell's streams become the command's (fds 3 and 4). The pipe's text ends
// in " <status>". Without the mark the login shell never got to the command: its words are the
// error.
std::string login_line(std::string_view command) {
  const std::string text =
      quote_command("set +xv; trap - EXIT; printf '\\001' >&5; exec 5>&- 1>&3 2>&4 3>&- 4>&-; " + std::string(command));
  const std::string to_pipe = " 5>&1 2>&1 >/dev/null";
  return "{ brindlex_l=$( { if command -v bash >/dev/null 2>&1; then BASH_ENV= bash -l -c " + text + to_pipe +
         "; else sh -l -c " + text + to_pipe +
         "; fi; printf ' %s' \"$?\"; } ); } 3>&1 4>&2; brindlex_s=${brindlex_l##* }; "
         "case $brindlex_l in *\"$(printf '\\001')\"*) ;; *) printf '%s\\n' \"${brindlex_l% *}\" >&2 ;; esac; "
         "exit \"$brindlex_s\"";
}

}  // namespace

std::string shell_command_line(std::string_view command, bool login_shell) {
  if (!login_shell) return std::string(command);
  return login_line(command);
}

std::string_view posix_realpath_function() {
  // Each part in turn: "." and empty ones dropped, ".." a step up from what is resolved so far
  // (itself free of links), a link's target put in front of the rest (at most 40 of them).
  return "brindlex_realpath() { if [ -z \"$2\" ]; then echo \"realpath: '': No such file or directory\" >&2; return 1; fi; "
         "_q=$2; case $_q in /*) ;; *) _q=$(pwd -P)/$_q ;; esac; _c=; _n=0; "
         "while [ -n \"$_q\" ]; do _h=${_q%%/*}; case $_q in */*) _q=${_q#*/} ;; *) _q= ;; esac; "
         "case $_h in ''|.) continue ;; ..) _c=${_c%/*}; continue ;; esac; "
         "if [ -L \"$_c/$_h\" ]; then _n=$((_n + 1)); if [ \"$_n\" -gt 40 ]; then "
         "echo \"realpath: $2: Too many levels of symbolic links\" >&2; return 1; fi; "
         "_t=$(readlink -- \"$_c/$_h\") || return 1; case $_t in /*) _c= ;; esac; _q=$_t/$_q; "
         "else _c=$_c/$_h; fi; done; _c=${_c:-/}; "
         "if [ \"$1\" = e ] && ! [ -e \"$_c\" ]; then echo \"realpath: $2: No such file or directory\" >&2; return 1; fi; "
         "printf '%s\\n' \"$_c\"; }; ";
}

}  // namespace brindlex
