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
  // Each part in turn from the root (a relative path behind $PWD when that names the working
  // folder): "." and empty ones dropped (a "/" at the end kept as a "." that must be a folder),
  // ".." a step up from what is resolved so far (itself free of links), any other part that is no
  // link taken as it is, so a path without links costs no process. A link's text may name
  // something else to readlink's process than to the shell that opens the path (/proc/self is
  // whoever follows it), so the longest folder the link and the parts after it lead to is entered
  // in one cd -P and named by pwd, and that name must be the same folder here; readlink is left
  // to links that lead to no folder (at most 40 links). A path that exists must be the very file
  // its resolution names, or it fails.
  return "brindlex_realpath() { if [ -z \"$2\" ]; then echo \"realpath: '': No such file or directory\" >&2; return 1; fi; "
         "_c=; _n=0; case $2 in /*) _r=$2 ;; *) "
         "if [ \"${PWD#/}\" != \"$PWD\" ] && [ \"$PWD\" -ef . ]; then _r=$PWD/$2; "
         "else _c=$(exec pwd -P) && [ \"$_c\" -ef . ] || { echo \"realpath: $2: the working folder cannot be resolved\" >&2; return 1; }; "
         "_c=${_c%/}; _r=$2; fi ;; esac; "
         "while [ -n \"$_r\" ]; do _h=${_r%%/*}; case $_r in */*) _r=${_r#*/}; _r=${_r:-.} ;; *) _r= ;; esac; "
         "if [ \"$1\" = e ] && ! [ -d \"${_c:-/}\" ]; then if [ -e \"$_c\" ]; then echo \"realpath: $2: Not a directory\" >&2; "
         "else echo \"realpath: $2: No such file or directory\" >&2; fi; return 1; fi; "
         "case $_h in ''|.) continue ;; ..) _c=${_c%/*}; continue ;; esac; "
         "if ! [ -L \"$_c/$_h\" ]; then _c=$_c/$_h; continue; fi; "
         "_n=$((_n + 1)); if [ \"$_n\" -gt 40 ]; then echo \"realpath: $2: Too many levels of symbolic links\" >&2; return 1; fi; "
         // The folders the link and the parts after it lead to, longest first (the whole rest
         // when it ends in a folder, else all but its last part).
         "_l=$_c/$_h; _s=$_r; case ${_s##*/} in ''|.|..) ;; *) case $_s in */*) _s=${_s%/*} ;; *) _s= ;; esac ;; esac; "
         "while [ -d \"$_l\" ]; do _d=$_l${_s:+/$_s}; "
         "if [ -d \"$_d\" ] && _p=$(cd -P -- \"$_d\" 2>/dev/null && exec pwd -P) && [ -n \"$_p\" ] && [ \"$_p\" -ef \"$_d\" ]; then "
         "_c=${_p%/}; _r=${_r#\"$_s\"}; _r=${_r#/}; continue 2; fi; "
         "[ -n \"$_s\" ] || break; case $_s in */*) _s=${_s%/*} ;; *) _s= ;; esac; done; "
         "_t=$(readlink -- \"$_l\") || return 1; case $_t in /*) _c= ;; esac; _r=$_t${_r:+/$_r}; done; "
         "_c=${_c:-/}; if [ \"$1\" = e ] && ! [ -e \"$_c\" ]; then echo \"realpath: $2: No such file or directory\" >&2; return 1; fi; "
         "case $2 in /*) _o=$2 ;; *) _o=./$2 ;; esac; "
         "if [ -e \"$_o\" ] && ! [ \"$_c\" -ef \"$_o\" ]; then echo \"realpath: $2: the path resolved names another file\" >&2; return 1; fi; "
         "printf '%s\\n' \"$_c\"; }; ";
}

}  // namespace brindlex
