#pragma once
// Files that must not outlive the process: removed at exit (remove_all, which also runs from
// atexit for a process that returns from main) and when SIGTERM, SIGINT or SIGHUP ends it; the
// signal still ends the process.
#include <filesystem>

namespace brindlex::exit_cleanup {

// Remembers `file` for removal at the end; returns its slot, or -1 when every slot is taken
// (the caller still removes the file itself when it is done with it). Installs the exit hook,
// and the signal handlers where a signal has no handler yet, on first use.
int remember(const std::filesystem::path& file);
// The file of `slot` is gone or no longer ours: nothing to remove at the end.
void forget(int slot);
// Removes every remembered file. Async-signal-safe.
void remove_all() noexcept;

}  // namespace brindlex::exit_cleanup
