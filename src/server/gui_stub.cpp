// Stand-in for the desktop application until this build has one.
#include <cstdio>
#include <cstdlib>

#include "server/cli.hpp"

namespace brindlex {

void run_gui() {
  std::fputs("brindlex: the desktop application is not available in this build "
             "(use --mcp-server, --register, --unregister or --status)\n",
             stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace brindlex
