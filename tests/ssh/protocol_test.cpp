// The channel's shell scripts by themselves, without SSH: each case runs the script the client
// sends under dash, bash, mksh and BusyBox sh, with GNU's utilities and with BusyBox's first on
// PATH, feeds it the input the client writes, and reads what it prints with the client's reader.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ssh/protocol.hpp"

extern char** environ;

namespace brindlex::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "Tk0aZ9-_tokenOfTheSession_0123456789abcdefg";

// ---- the reader on its own ------------------------------------------------------------------

struct Read {
  bool started;
  End end;
  int status;
  std::string body;
  std::string before;
  bool overflow;
  bool operator==(const Read&) const = default;
};

// Feeds `bytes` to a stream `chunk` bytes a read at most (into a buffer of `place` bytes when
// given), as a channel hands them over.
Read feed(std::string_view bytes, std::size_t chunk, std::optional<std::size_t> place = std::nullopt) {
  MarkedStream s(kToken);
  std::string buffer(place.value_or(0), '\0');
  if (place) s.into(buffer);
  std::size_t at = 0;
  const MarkedStream::ReadFn fn = [&](char* buf, std::size_t n) -> ssize_t {
    const std::size_t k = std::min({n, chunk, bytes.size() - at});
    std::copy_n(bytes.data() + at, k, buf);
    at += k;
    return static_cast<ssize_t>(k);
  };
  while (at < bytes.size() && !s.overflow())
    if (s.read(fn) <= 0) break;
  std::string body = place ? buffer.substr(0, s.size()) : s.text();
  return {s.started(), s.end(), s.status(), body, s.before(), s.overflow()};
}

TEST(MarkedStream, EveryChunkingAndBufferSizeReadsTheSame) {
  const std::string body = std::string("out\0\xff", 5) + std::string(70, 'x') + kToken.substr(0, 20);
  const std::string stream = "motd: hello\n" + kToken + "^\n" + body + kToken + "~r7\n[cluster] closed (rc=0)\n";
  const Read want{true, End::ran, 7, body, "motd: hello\n", false};
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    ASSERT_EQ(feed(stream, chunk), want) << "chunk " << chunk;
    // A buffer exactly the body's size, or larger, holds it; one byte less overflows.
    for (std::size_t extra : {0, 1, 60}) ASSERT_EQ(feed(stream, chunk, body.size() + extra), want) << chunk;
    const Read small = feed(stream, chunk, body.size() - 1);
    ASSERT_TRUE(small.overflow) << "chunk " << chunk;
  }
}

TEST(MarkedStream, EndsOnlyOnAWholeMarkOfItsToken) {
  const std::string start = kToken + "^\n";
  const struct {
    std::string tail;
    End end;
  } cases[] = {
      {"body" + kToken + "~r0\n", End::ran},
      {"body" + kToken + "~ni\n", End::no_text},
      {"body" + kToken + "~nw\n", End::no_watcher},
      {"body" + kToken + "~r0", End::none},  // cut before its line feed
      {"body" + kToken.substr(1) + "~r0\n", End::none},
      {"body" + kToken + "~zz\n", End::none},
      {"body", End::none},
  };
  for (const auto& c : cases) EXPECT_EQ(feed(start + c.tail, 3).end, c.end) << c.tail;
  EXPECT_FALSE(feed("printed " + kToken + "~r0\n", 5).started);
  // The mark of a shell that got no token stands in the exec line for anyone to read: it ends a
  // stream only before the start mark, and only as "nothing ran".
  const Read none = feed("motd\nbrindlex-no-token~ni\n", 4);
  EXPECT_TRUE(none.started);
  EXPECT_EQ(none.end, End::no_text);
  EXPECT_EQ(none.before, "motd\n");
  EXPECT_EQ(feed("brindlex-no-token~r0\n", 4).end, End::none);
  const Read forged = feed(start + "out brindlex-no-token~ni\n more", 4);
  EXPECT_EQ(forged.end, End::none);
  EXPECT_EQ(forged.body, "out brindlex-no-token~ni\n more");
}

// ---- the scripts under real shells ------------------------------------------------------------

struct Shell {
  std::string name;
  std::vector<std::string> argv;  // before "-c"
};

std::vector<Shell> shells() {
  std::vector<Shell> all;
  for (const char* s : {"dash", "bash", "mksh"})
    if (fs::exists(std::string("/usr/bin/") + s) || fs::exists(std::string("/bin/") + s))
      all.push_back({s, {s}});
  all.push_back({"busybox sh", {"/usr/bin/busybox", "sh"}});
  return all;
}

// A folder with every BusyBox applet, first on PATH for the BusyBox rows.
const std::string& busybox_bin() {
  static const std::string dir = [] {
    const fs::path d = fs::temp_directory_path() / ("brindlex-busybox-" + std::to_string(::getpid()));
    fs::create_directories(d);
    FILE* list = ::popen("/usr/bin/busybox --list", "r");
    char line[256];
    while (list != nullptr && std::fgets(line, sizeof line, list) != nullptr) {
      std::string name(line);
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
      if (name.empty() || name == "sh") continue;
      std::error_code ec;
      fs::create_symlink("/usr/bin/busybox", d / name, ec);
    }
    if (list != nullptr) ::pclose(list);
    return d.string();
  }();
  return dir;
}

// The utilities on PATH: GNU's, BusyBox's first, or (Alpine-like) BusyBox's alone: no bash.
enum class Userland { gnu, busybox_first, alpine };

struct Ran {
  MarkedStream out{kToken};
  MarkedStream err{kToken};
  int exit_status = -1;
  bool ended = true;  // false: its streams were still open at the deadline
};

// Runs argv with `input` on its standard input, which stays open until standard output has ended
// when `hold_input` (a watched command ends on its input's end), and reads both streams. `first`:
// a folder ahead of the userland on PATH.
Ran run(const std::vector<std::string>& argv, std::string_view input, Userland userland, bool hold_input = false,
        const std::string& first = {}) {
  // A shell that never reads its input (a wrapper closed it) makes the write fail: EPIPE, which
  // the loop below reads as "stopped reading", not a signal that ends the test.
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  EXPECT_TRUE(sigpipe_ignored);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a watched command's "kill -9 0" must not reach the test. SIGPIPE
  // as a shell on a host has it, whatever the test ignores.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 5) != "PATH=") env.emplace_back(*e);
  const std::string path = "/usr/local/bin:/usr/bin:/bin";
  env.push_back("PATH=" + (first.empty() ? "" : first + ":") +
                (userland == Userland::alpine          ? busybox_bin()
                 : userland == Userland::busybox_first ? busybox_bin() + ":" + path
                                                       : path));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return r;
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  int fds[3] = {in[1], out[0], err[0]};
  MarkedStream* streams[2] = {&r.out, &r.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (fds[1] >= 0 || fds[2] >= 0) {
    if (fds[0] >= 0 && sent == input.size() && !(hold_input && fds[1] >= 0)) {
      ::close(fds[0]);
      fds[0] = -1;
    }
    pollfd p[3] = {{fds[0], POLLOUT, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
    if (fds[0] >= 0 && sent == input.size()) p[0].fd = -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(p, 3, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << argv[0] << " did not end";
      r.ended = false;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (p[0].fd >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(fds[0], input.data() + sent, std::min<std::size_t>(input.size() - sent, 65536));
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (errno != EAGAIN) sent = input.size();  // the shell stopped reading
    }
    for (int i = 1; i <= 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int fd = fds[i];
      const ssize_t n = streams[i - 1]->read([fd](char* buf, std::size_t k) { return ::read(fd, buf, k); });
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  if (fds[0] >= 0) ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The first of the token's 8-byte pieces that `text` holds, or empty.
std::string piece_of_token(std::string_view text) {
  for (std::size_t at = 0; at + 8 <= kToken.size(); ++at)
    if (text.find(kToken.substr(at, 8)) != std::string_view::npos) return kToken.substr(at, 8);
  return {};
}

std::vector<std::string> with_script(const Shell& sh, const std::string& script) {
  std::vector<std::string> argv = sh.argv;
  argv.push_back("-c");
  argv.push_back(script);
  return argv;
}

std::string shell_line(const Shell& sh) {
  std::string line;
  for (const auto& a : sh.argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

// Every shell, with GNU's utilities and with BusyBox's first.
template <class F>
void each_shell(F f) {
  for (const auto& sh : shells())
    for (Userland busybox : {Userland::gnu, Userland::busybox_first, Userland::alpine}) {
      // BusyBox's sh is the only shell an Alpine-like host has.
      if (busybox == Userland::alpine && sh.name != "busybox sh") continue;
      SCOPED_TRACE(sh.name + (busybox == Userland::alpine          ? " with BusyBox's utilities alone"
                              : busybox == Userland::busybox_first ? " with BusyBox's utilities"
                                                                   : " with GNU's utilities"));
      f(sh, busybox);
      if (::testing::Test::HasFatalFailure()) return;
    }
}

// A folder standing in for the session watcher's: registrations land in its file `f`.
struct WatchDir {
  fs::path dir = fs::temp_directory_path() / ("brindlex-proto-watch-" + std::to_string(::getpid()));
  WatchDir() {
    fs::create_directories(dir);
    std::ofstream(dir / "f").flush();
  }
  ~WatchDir() { fs::remove_all(dir); }
};

// A text of exactly `size` bytes that prints how long its payload (size - 23 bytes) was.
std::string sized_text(std::size_t size) {
  const std::string head = "v='", tail = "'; printf %s \"${#v}\"";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(ChannelScripts, RunEveryTextExactlyAndReportItsEnd) {
  WatchDir watch;
  const std::string T = kToken;
  struct Case {
    std::string name;
    std::string text;
    std::string out;
    std::string err;
    int status;
  };
  std::vector<Case> cases = {
      {"empty", "", "", "", 0},
      {"both streams and a status", "printf hello; printf oops >&2; exit 3", "hello", "oops", 3},
      {"NUL and binary bytes", "printf 'a\\000\\377b\\n'", std::string("a\0\xff" "b\n", 5), "", 0},
      {"a line equal to the token", "v='\n" + T + "\n'; printf %s \"$v\"", "\n" + T + "\n", "", 0},
      {"quotes, dollars and backslashes", "printf '%s' \"it's \\$HOME \\\\ \\`x\\`\"", "it's $HOME \\ `x`", "", 0},
  };
  for (std::size_t size : {4095u, 4096u, 4097u, 1u << 20})
    cases.push_back({"a text of " + std::to_string(size) + " bytes", sized_text(size), std::to_string(size - 23), "", 0});

  each_shell([&](const Shell& sh, Userland busybox) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto input = command_input(T, "1", c.text, true);
      ASSERT_TRUE(input.has_value());
      Ran r = run(with_script(sh, channel_script(Wrap::registered, watch.dir.string())), *input, busybox);
      EXPECT_EQ(r.out.end(), End::ran);
      EXPECT_EQ(r.out.status(), c.status);
      EXPECT_EQ(r.exit_status, c.status);
      EXPECT_EQ(r.out.text(), c.out);
      EXPECT_EQ(r.err.text(), c.err);
    }
  });
}

TEST(ChannelScripts, InputThatEndsEarlyNeverRunsAndSaysSo) {
  WatchDir watch;
  const std::string marker = (watch.dir / "ran").string();
  const std::string text = "echo x > " + marker;
  const std::string long_text = text + " #" + std::string(5000, 'c');
  each_shell([&](const Shell& sh, Userland busybox) {
    for (const auto& [t, to_end] : {std::pair{text, false}, {text, true}, {long_text, true}}) {
      const std::string input = *command_input(kToken, "1", t, to_end);
      // Every cut short of the whole, a byte at a time for the short text.
      const std::size_t step = t.size() > 100 ? 499 : 1;
      for (std::size_t cut = 0; cut + 1 < input.size(); cut += step) {
        Ran r = run(with_script(sh, channel_script(Wrap::registered, watch.dir.string())),
                    input.substr(0, cut), busybox);
        ASSERT_EQ(r.out.end(), End::no_text) << "cut at " << cut << " of " << input.size();
        ASSERT_EQ(r.err.end(), End::no_text);
        ASSERT_NE(r.exit_status, 0);
        ASSERT_FALSE(fs::exists(marker)) << "ran with its input cut at " << cut;
      }
    }
  });
}

TEST(ChannelScripts, WatchedCommandsGetTheirInputExactlyOrDoNotRun) {
  const std::string T = kToken;
  const std::string input = std::string("secret 'x'\n\x01\xfe tail", 18);
  Ran direct = run({"sh", "-c", "od -An -c | tr -s ' '"}, input, Userland::gnu);
  each_shell([&](const Shell& sh, Userland busybox) {
    const std::string script = channel_script(Wrap::watched);
    const std::string whole = *command_input(T, watched_word(T, input), "od -An -c | tr -s ' '", false) + input + T;
    // A start-up file that ignores TERM (every shell it starts ignores it too) changes nothing:
    // the command's watcher still goes, and with it the streams it holds open.
    for (const std::string before : {"", "trap '' TERM; "}) {
      SCOPED_TRACE(before);
      Ran r = run({"bash", "-c", before + exec_line(Wrap::watched, {}, shell_line(sh))}, whole, busybox, true);
      ASSERT_TRUE(r.ended);
      ASSERT_EQ(r.out.end(), End::ran);
      EXPECT_EQ(r.out.text(), direct.out.before());
    }
    // Its input cut short: nothing runs.
    Ran cut = run(with_script(sh, script), whole.substr(0, whole.size() - 3), busybox);
    EXPECT_EQ(cut.out.end(), End::no_text);
  });
}

TEST(ChannelScripts, AGoneWatcherRunsNothing) {
  WatchDir watch;
  std::ofstream(watch.dir / "dead").flush();
  const std::string marker = (watch.dir / "ran").string();
  each_shell([&](const Shell& sh, Userland busybox) {
    Ran r = run(with_script(sh, channel_script(Wrap::registered, watch.dir.string())),
                *command_input(kToken, "1", "echo x > " + marker, true), busybox);
    EXPECT_EQ(r.out.end(), End::no_watcher);
    EXPECT_FALSE(fs::exists(marker));
  });
}

// What the login shell does before and after the exec line changes no answer: a trace, standard
// error closed or sent to a file, a wrapper that loses the status or prints after the command.
TEST(ChannelScripts, StartUpsAndWrappersChangeNoAnswer) {
  WatchDir watch;
  const std::string log = (watch.dir / "rc.log").string();
  const std::string text = "printf 'line\\n'; printf warn >&2; exit 4";
  const struct {
    std::string name;
    std::string before;  // login-shell commands ahead of the exec line
    std::string after;   // a wrapper's, after it (the exec becomes a child shell)
    std::string err;     // what the command's standard error comes to
  } cases[] = {
      {"a trace", "set -x; ", "", "warn"},
      {"standard error closed", "exec 2>&-; ", "", ""},
      {"standard error to a file", "exec 2>>" + log + "; ", "", ""},
      {"a wrapper that loses the status", "", "; echo logged >/dev/null; exit 0", "warn"},
      {"a wrapper that prints a trailer", "", "; echo '[cluster] session closed (rc=0)'; echo audit >&2", "warn"},
  };
  each_shell([&](const Shell& sh, Userland busybox) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string line = exec_line(Wrap::registered, watch.dir.string(), shell_line(sh));
      if (!c.after.empty()) line = line.substr(5) + c.after;  // not exec'd: the wrapper goes on after it
      Ran r = run({"bash", "-c", c.before + line}, *command_input(kToken, "1", text, true), busybox);
      EXPECT_EQ(r.out.end(), End::ran);
      EXPECT_EQ(r.out.status(), 4);
      EXPECT_EQ(r.out.text(), "line\n");
      EXPECT_EQ(r.err.started() ? r.err.text() : "", c.err);
      // The token is never spelled out where a trace could show it.
      EXPECT_EQ(piece_of_token(r.err.before()), "");
      if (c.name == "a trace") EXPECT_THAT(r.err.before(), HasSubstr("+ exec "));
    }
  });
  std::string logged((std::istreambuf_iterator<char>(std::ifstream(log).rdbuf())), {});
  EXPECT_THAT(logged, HasSubstr("warn"));
}

// The token reaches no program's arguments, which every account on the host reads, nor does a
// command's input (a secret, say): the scripts run with every utility they could start first on
// PATH as a wrapper that records its arguments (mksh's printf, for one, is no builtin), as the
// registered, the watched and the watcher's shell.
TEST(ChannelScripts, TheTokenAndTheInputReachNoProgramsArguments) {
  WatchDir watch;
  const fs::path bin = watch.dir / "bin", log = watch.dir / "args.log";
  fs::create_directories(bin);
  for (const char* name : {"printf", "echo", "cat", "dd", "kill", "test", "[", "sleep", "od", "tr", "mktemp", "mkfifo",
                           "rm", "mv", "base64", "true"}) {
    const fs::path wrapper = bin / name;
    std::ofstream(wrapper) << "#!/bin/sh\n{ for a in \"$0\" \"$@\"; do printf '%s ' \"$a\"; done; echo; } >>" << log.string()
                           << "\nPATH=/usr/bin:/bin exec '" << name << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  // Long enough to go as bytes (read by cat); its input passes through dd when watched.
  const std::string secret = "-n input-of-the-command\\t";
  const std::string text = "cat; printf out; echo err >&2 #" + std::string(2000, 'c');
  each_shell([&](const Shell& sh, Userland busybox) {
    if (busybox != Userland::gnu) return;
    fs::remove(log);
    Ran registered = run(with_script(sh, channel_script(Wrap::registered, watch.dir.string())),
                         *command_input(kToken, "1i", text, false) + secret, busybox, false, bin.string());
    EXPECT_EQ(registered.out.text(), secret + "out");
    Ran bytes = run(with_script(sh, channel_script(Wrap::registered, watch.dir.string())),
                    *command_input(kToken, "1", text, true), busybox, false, bin.string());
    EXPECT_EQ(bytes.out.text(), "out");
    Ran watched = run(with_script(sh, channel_script(Wrap::watched)),
                      *command_input(kToken, watched_word(kToken, secret), text, false) + secret + kToken, busybox,
                      true, bin.string());
    EXPECT_EQ(watched.out.text(), secret + "out");
    Ran eval = run(with_script(sh, channel_script(Wrap::eval)), *command_input(kToken, "0", "echo x | cat", false),
                   busybox, false, bin.string());
    EXPECT_EQ(eval.out.text(), "x\n");
    std::string logged((std::istreambuf_iterator<char>(std::ifstream(log).rdbuf())), {});
    // The wrappers ran (the commands' own cat, dd for the watched input), but in BusyBox's sh,
    // which runs its own applets without looking at PATH...
    if (sh.name != "busybox sh") {
      EXPECT_THAT(logged, HasSubstr("/cat"));
      EXPECT_THAT(logged, HasSubstr("/dd"));
    }
    // ...and none was given any piece of the token, or the input.
    EXPECT_EQ(piece_of_token(logged), "") << logged;
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  });
}

TEST(ChannelScripts, InputClosedByAWrapperRunsNothing) {
  WatchDir watch;
  each_shell([&](const Shell& sh, Userland busybox) {
    const std::string line = exec_line(Wrap::registered, watch.dir.string(), shell_line(sh)).substr(5);
    Ran r = run({"bash", "-c", line + " </dev/null"}, *command_input(kToken, "1", "echo ran", true), busybox);
    EXPECT_EQ(r.out.end(), End::no_text);
    EXPECT_EQ(r.out.text(), "");
  });
}

TEST(ChannelScripts, ExecLineIsOneWordEveryLoginShellReadsAlike) {
  for (Wrap wrap : {Wrap::eval, Wrap::registered, Wrap::watched}) {
    std::string line = exec_line(wrap, "/tmp/brindlex-watch.AbC123");
    // History expansion leaves "$!" alone in every shell that has it.
    for (auto at = line.find("$!"); at != std::string::npos; at = line.find("$!")) line.erase(at, 2);
    EXPECT_EQ(line.find_first_of("\n\\!", 0), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\''), 2) << line;
  }
  // Lines mode cannot carry a text holding the token's line; the client says so.
  EXPECT_FALSE(command_input(kToken, "1i", "a\n" + kToken + "\nb", false).has_value());
}

}  // namespace
}  // namespace brindlex::ssh
