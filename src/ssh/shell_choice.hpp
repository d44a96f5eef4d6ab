#pragma once
// Which shell runs a command text on the analysis machine: hosts without bash (Alpine, a
// chroot with BusyBox) run every command too.
#include <string>
#include <string_view>

namespace brindlex {

// The command line that runs `command`, a POSIX sh text. Without `login_shell` it is the text
// itself: the channel's own shell is /bin/sh and reads no start-up file. With `login_shell` it
// runs under `bash -l` where the host has bash and `sh -l` where it does not, so that it gets the
// login profile's PATH; what the profile prints and an EXIT trap or trace it sets stay out of the
// output. A login shell that ends before the command starts (its profile exits, say) has what it
// printed on standard error as the command's error, and its status.
std::string shell_command_line(std::string_view command, bool login_shell);

// Defines the shell function brindlex_realpath MODE PATH: realpath -m (MODE m: links followed,
// missing parts kept) or -e (MODE e: the path must exist) in POSIX sh, cd -P, pwd and readlink,
// for hosts whose realpath takes no options (BusyBox's). The path is resolved as the shell that
// calls it opens it (a /proc/self in it is that shell), and a path that exists but is not the
// file its resolution names fails. Errors go to standard error as realpath's do. The answer is
// also left in $_c, so that a caller may call it without a subshell.
std::string_view posix_realpath_function();

}  // namespace brindlex
