// The channel engine against the test host's real sshd: what the host can see of a session.
#include "ssh/channel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "ssh/destination.hpp"
#include "support/ssh_test_support.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex {
namespace {

// Every process's command line on this machine (the test host's), its arguments joined by spaces.
// Processes come and go meanwhile: one gone is passed over.
std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return lines;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // read(2), not a stream: libstdc++'s filebuf throws when the read fails, as it does for a
    // process that ends meanwhile.
    const int fd = ::open(("/proc/" + std::string(name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!line.empty() && line.back() == '\0') line.pop_back();
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (!line.empty()) lines.push_back(std::move(line));
  }
  ::closedir(proc);
  return lines;
}

// The session's token stands in no command line on the host, not even a piece of it: every
// account there reads them, and the token is what keeps a command's output from forging its end.
// Looked at while a command runs, with the session's spare shells and watcher waiting beside it,
// and without a watcher (each command then watches itself, its input followed by the token).
TEST(Channel, TheSessionTokenStandsInNoCommandLineOnTheHost) {
  ASSERT_EQ(::geteuid(), 0u) << "reads every account's processes";
  TestHost& host = TestHost::get();
  test::TempHome home;
  ssh::set_session_timeout(std::chrono::seconds(30));
  const SshTarget target = host.config(AuthKind::Key);
  auto chain = ssh::resolve_chain(target);
  ASSERT_TRUE(chain.has_value()) << chain.error();
  for (bool session_watcher : {true, false}) {
    SCOPED_TRACE(session_watcher ? "session watcher" : "per-command watcher");
    ssh::set_session_watcher(session_watcher);
    bool refused = false;
    auto session = ssh::open_session(target, *chain, refused);
    ASSERT_TRUE(session.has_value()) << session.error();
    const std::string token = (*session)->token;
    ASSERT_GE(token.size(), 32u);
    ASSERT_EQ((*session)->watch != nullptr, session_watcher);
    // A unique duration tells this command's sleep from other tests' on the account.
    const std::string sleeper = "sleep 3100." + std::to_string(::getpid()) + (session_watcher ? "1" : "2");
    ssh::MarkedStream out;
    std::expected<ssh::Ended, ssh::ChannelFailure> ended;
    std::thread slow([&] {
      ended = ssh::run_on(**session, "read -r x; echo \"$x\"; " + sleeper, "the input\n", ssh::cancel_epoch(), out);
    });
    const bool running = eventually([&] {
      for (const auto& line : command_lines())
        if (line == sleeper) return true;
      return false;
    });
    std::string seen;
    int shells = 0;  // the channels' own: what the token would be handed to
    for (const auto& line : command_lines()) {
      if (line.starts_with("/bin/sh -c set +x;")) ++shells;
      for (std::size_t at = 0; at + 8 <= token.size() && seen.empty(); ++at)
        if (line.find(token.substr(at, 8)) != std::string::npos) seen = token.substr(at, 8) + " in: " + line;
    }
    host.run_as_root("pkill -x -f " + quote_word(sleeper));
    if (!running) ssh::cancel_all();
    slow.join();
    EXPECT_TRUE(running) << sleeper << " never ran";
    EXPECT_GE(shells, 2);  // the command's shell and its subshell, at least
    EXPECT_EQ(seen, "") << "a piece of the token";
    ASSERT_TRUE(ended.has_value()) << ended.error().failure.message;
    EXPECT_EQ(out.text(), "the input\n");
    EXPECT_EQ(ended->exit_status, 143);  // the sleep's TERM: the command's own end, marked
  }
  ssh::set_session_watcher(true);
}

}  // namespace
}  // namespace brindlex
