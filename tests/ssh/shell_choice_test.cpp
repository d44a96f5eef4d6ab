// The command lines of shell_command_line and the POSIX realpath, run here under the host's
// shells: with GNU's userland, and Alpine-like with BusyBox's applets alone on PATH (no bash).
#include "ssh/shell_choice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/shell_escape.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Ran {
  std::string out, err;
  int status = -1;
};

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("brindlex-shell-choice-" + std::to_string(::getpid()));
  Scratch() {
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
  }
  ~Scratch() { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A folder with every BusyBox applet but sh; first on PATH, it is all there is with `alone`.
std::string busybox_bin(const Scratch& s) {
  const fs::path d = s.dir / "busybox-bin";
  if (!fs::exists(d)) {
    fs::create_directories(d);
    std::system(("for a in $(/usr/bin/busybox --list); do ln -s /usr/bin/busybox " + quote_word(d.string()) +
                 "/$a; done")
                    .c_str());
  }
  return d.string();
}

struct Userland {
  std::string name;
  std::string shell;  // runs the line, as the channel's /bin/sh does
  bool busybox_only;
};
const std::vector<Userland> kUserlands = {
    {"GNU's, under dash", "/bin/sh", false},
    {"Alpine-like: BusyBox alone on PATH, under its sh", "/usr/bin/busybox sh", true},
};

// The shells a host's /bin/sh may be, for the resolution of paths.
const std::vector<Userland> kShells = {
    kUserlands[0],
    {"GNU's, under bash", "/bin/bash", false},
    {"GNU's, under mksh", "/usr/bin/mksh", false},
    {"GNU's, under BusyBox sh", "/usr/bin/busybox sh", false},
    kUserlands[1],
};

Ran run(const Scratch& s, const Userland& u, const std::string& line) {
  const std::string path = u.busybox_only ? busybox_bin(s) : "/usr/local/bin:/usr/bin:/bin";
  const std::string cmd = "env -i HOME=" + quote_word((s.dir / "home").string()) + " PATH=" + quote_word(path) + " " +
                          u.shell + " -c " + quote_word(line) + " >" + quote_word((s.dir / "out").string()) + " 2>" +
                          quote_word((s.dir / "err").string()) + " </dev/null";
  const int status = std::system(cmd.c_str());
  return {s.read("out"), s.read("err"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ShellChoice, LoginShellRunsWithOrWithoutBashAndKeepsOnlyTheCommandsOutput) {
  Scratch s;
  // bash -l reads ~/.bash_profile, sh -l ~/.profile: each prints on both streams, sets a trace
  // and an EXIT trap, and exports what the command then sees.
  for (const char* file : {"home/.bash_profile", "home/.profile"})
    s.write(file, std::string("echo 'Welcome out'; echo 'Welcome err' >&2; set -x; trap 'echo Goodbye' EXIT; export X=") +
                      (file[6] == 'b' ? "bash" : "sh") + "\n");
  const std::string command = "echo \"x=$X\"; echo 'to err' >&2; exit 3";
  for (const auto& u : kUserlands) {
    SCOPED_TRACE(u.name);
    const Ran r = run(s, u, shell_command_line(command, true));
    EXPECT_EQ(r.out, u.busybox_only ? "x=sh\n" : "x=bash\n");
    EXPECT_EQ(r.err, "to err\n");
    EXPECT_EQ(r.status, 3);
    // Without a login shell the text is the command itself.
    EXPECT_EQ(shell_command_line(command, false), command);
  }
}

TEST(ShellChoice, ALoginShellThatEndsFirstGivesItsOwnWordsAndStatus) {
  Scratch s;
  for (const char* file : {"home/.bash_profile", "home/.profile"})
    s.write(file, "echo 'Welcome out'; echo 'profile: quota exceeded' >&2; exit 7\n");
  for (const auto& u : kUserlands) {
    SCOPED_TRACE(u.name);
    const Ran r = run(s, u, shell_command_line("echo ran > ran.txt", true));
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("profile: quota exceeded"));
    EXPECT_THAT(r.err, Not(HasSubstr("Welcome out")));
    EXPECT_FALSE(fs::exists(s.dir / "home/ran.txt"));
  }
}

TEST(ShellChoice, PosixRealpathMatchesGnusMissingAndExistingForms) {
  Scratch s;
  const std::string t = (s.dir / "t").string();
  ASSERT_EQ(std::system(("mkdir -p " + quote_word(t) + "/real/sub && cd " + quote_word(t) +
                         " && touch real/f && ln -s real dirlink && ln -s real/f filelink && ln -s ../t/real/sub rel && "
                         "ln -s nowhere dangling && ln -s loop1 loop2 && ln -s loop2 loop1 && ln -s " +
                         quote_word(t) + "/real abs")
                            .c_str()),
            0);
  // GNU's realpath follows /proc/self as its own process, whose folders are the shell's.
  const std::vector<std::string> paths = {
      t + "/real/f",       t + "/dirlink/f",  t + "/filelink",   t + "/rel/../f",  t + "//real/./sub/",
      t + "/dangling",     t + "/dangling/x", t + "/missing/a/b", t + "/abs/sub/../f", t + "/dirlink/../real",
      t + "/real/f/x",     "/",               t + "/..",          t + "/real/f/",   t + "/missing/../real",
      t + "/dirlink/sub/../../filelink",      "/proc/self/root" + t + "/dirlink/f",
      "/proc/self/root/proc/self/root" + t + "/rel/../filelink"};
  for (const auto& u : kShells) {
    SCOPED_TRACE(u.name);
    for (const auto& p : paths)
      for (const char* mode : {"m", "e"}) {
        SCOPED_TRACE(p + " -" + mode);
        const Ran gnu = run(s, kUserlands[0], std::string("/usr/bin/realpath -") + mode + " -- " + quote_word(p));
        const Ran posix =
            run(s, u, std::string(posix_realpath_function()) + "brindlex_realpath " + mode + " " + quote_word(p));
        EXPECT_EQ(posix.status == 0, gnu.status == 0) << posix.err;
        if (gnu.status == 0) EXPECT_EQ(posix.out, gnu.out);
        else EXPECT_THAT(posix.err, HasSubstr("realpath: " + p + ": "));
      }
  }
  // An empty path is none, as for GNU's.
  const Ran empty = run(s, kUserlands[1], std::string(posix_realpath_function()) + "brindlex_realpath m ''");
  EXPECT_NE(empty.status, 0) << empty.out;
  // A loop of links fails, as GNU's -e does (its -m gives the path unresolved).
  for (const auto& u : kShells) {
    const Ran loop = run(s, u, std::string(posix_realpath_function()) + "brindlex_realpath m " + quote_word(t + "/loop1"));
    EXPECT_NE(loop.status, 0) << u.name << ": " << loop.out;
    EXPECT_THAT(loop.err, HasSubstr("Too many levels of symbolic links")) << u.name;
  }
  // Relative to the working folder, resolved physically.
  for (const auto& u : kShells) {
    const Ran rel = run(s, u, "cd " + quote_word(t + "/dirlink") + " && " + std::string(posix_realpath_function()) +
                                  "brindlex_realpath m sub/../f; brindlex_realpath e ../filelink");
    EXPECT_EQ(rel.out, t + "/real/f\n" + t + "/real/f\n") << u.name << ": " << rel.err;
  }
}

// /proc/self names whichever process follows it: the resolution is the one the calling shell's
// own open would reach, and a link whose text is another process's view fails rather than
// answer a path that names something else.
TEST(ShellChoice, PosixRealpathFollowsProcSelfAsTheShellOpensIt) {
  Scratch s;
  const std::string t = (s.dir / "t").string();
  ASSERT_EQ(std::system(("mkdir -p " + quote_word(t) + "/real/sub && cd " + quote_word(t) +
                         " && touch real/f && ln -s real dirlink && ln -s real/f filelink && ln -s /proc/self/cwd here")
                            .c_str()),
            0);
  const std::string fn(posix_realpath_function());
  for (const auto& u : kShells) {
    SCOPED_TRACE(u.name);
    const Ran r = run(s, u,
                      "cd " + quote_word(t) + " && " + fn +
                          "for p in /proc/self/cwd/dirlink/f /proc/self/cwd/filelink here/real/../filelink "
                          "/proc/self/cwd/dirlink/sub/../f /proc/self/cwd/real/nothing/x; do brindlex_realpath m \"$p\"; done; "
                          "{ cd real; sleep 30 & cd ..; } 3<real/f; brindlex_realpath e /proc/$!/cwd/f; "
                          "brindlex_realpath e /proc/$!/fd/3; brindlex_realpath e /proc/$!/root" + quote_word(t) +
                          "/filelink; kill $!");
    EXPECT_EQ(r.out, t + "/real/f\n" + t + "/real/f\n" + t + "/real/f\n" + t + "/real/f\n" + t +
                         "/real/nothing/x\n" + t + "/real/f\n" + t + "/real/f\n" + t + "/real/f\n")
        << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // /proc/self/fd/3 is the shell's fd 3; readlink, reading "self", would name its own.
    const Ran fd = run(s, u, "cd " + quote_word(t) + " && " + fn + "exec 3<real/f; brindlex_realpath m /proc/self/fd/3");
    EXPECT_NE(fd.status, 0) << fd.out;
    EXPECT_EQ(fd.out, "");
    EXPECT_EQ(fd.err, "realpath: /proc/self/fd/3: the path resolved names another file\n");
  }
}

}  // namespace
}  // namespace brindlex
