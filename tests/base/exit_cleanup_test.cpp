// Remembered files go when the process ends: by exit or by the signals that end it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/exit_cleanup.hpp"
#include "support/temp_home.hpp"

namespace brindlex::test {
namespace {

namespace fs = std::filesystem;

TEST(ExitCleanup, RememberedFilesGoAtExitAndOnEndingSignalsForgottenOnesStay) {
  const fs::path dir = fs::temp_directory_path() / ("brindlex-exit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // 0: a normal exit through atexit.
  for (int sig : {0, SIGTERM, SIGINT, SIGHUP}) {
    const fs::path kept = dir / "kept", gone = dir / "gone";
    write_file(kept, "k");
    write_file(gone, "g");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      exit_cleanup::forget(exit_cleanup::remember(kept));
      (void)exit_cleanup::remember(gone);
      if (sig != 0) ::raise(sig);
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (sig == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      // Still ended by the signal, as without the handler.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    }
    EXPECT_FALSE(fs::exists(gone)) << sig;
    EXPECT_TRUE(fs::exists(kept)) << sig;
  }
  fs::remove_all(dir);
}

TEST(ExitCleanup, APathTooLongForASlotIsRefusedNotCut) {
  EXPECT_EQ(exit_cleanup::remember(std::string(5000, 'a')), -1);
  EXPECT_EQ(exit_cleanup::remember(""), -1);
  exit_cleanup::forget(-1);  // harmless
}

}  // namespace
}  // namespace brindlex::test
