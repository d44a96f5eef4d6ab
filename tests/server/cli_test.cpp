/*
 * Tests the command line in two ways: direct calls to choose_mode, mcp_url and endpoint_port, and
 * real runs of the built program whose exit status, output and files are checked, often against
 * golden files. run() starts the binary with the environment of the test, so it works on settings,
 * token and AI client files under a temporary home. Tests using the CliBinary fixture first create
 * the files or folders that make a client count as installed, then run the program and read the
 * results. In the registration round trip the order matters, as each run starts from what the
 * former one left.
 */
#include "server/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/token.hpp"
#include "golden/golden.hpp"
#include "support/temp_home.hpp"

// POSIX leaves this declaration to the program. It must stay outside the namespace, where it would
// name a different variable. Passing it to posix_spawn hands over changes made with setenv.
extern char** environ;

namespace brindlex {
namespace {
namespace fs = std::filesystem;
using test::golden;
using test::read_file;
using test::write_file;

// The variable wins if it is set and not empty. Otherwise the path comes from the running test:
// /b/tests/cli_test loses two parts and becomes /b/brindlex.
fs::path built_binary() {
  if (const char* dir = std::getenv("BRINDLEX_BUILD_DIR"); dir != nullptr && *dir != '\0')
    return fs::path(dir) / "brindlex";
  // Run by hand: the test binary lives in <build>/tests.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "brindlex";
}

// The status starts at -1, so a program that could not be started reports the same value as one
// ended by a signal.
struct RunResult {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// Runs the program with the current environment (the test's HOME), feeding `input` on its
// standard input and then closing it. Killed after 30 s so a hang fails instead of blocking.
RunResult run(const std::vector<std::string>& args, const std::string& input = "",
              const fs::path& program = built_binary()) {
  // In each pair, index 0 is the read end and 1 the write end. O_CLOEXEC keeps the original
  // descriptors out of the child. If it inherited the write end of its own input, it would never
  // see that input end.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 don't carry the close-on-exec flag, so 0, 1 and 2 stay open in the
  // program.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // argv will point into these strings, so full must be complete before the pointers are taken and
  // must not change until the program has started.
  std::vector<std::string> full{program.string()};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Gives back the error number itself rather than setting errno. The path is used as it stands,
  // with no search through PATH.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // Next the parent closes its copies of the child's ends. An open write end here would keep the
  // reads below from ever reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, writing to a program that has already ended gives an error that the
  // check reports, instead of killing the test process. The input goes out in a single write
  // before any output is read, so keep it short enough for the pipe to hold.
  if (!input.empty()) {
    ssize_t n = ::write(in_pipe[1], input.data(), input.size());
    EXPECT_EQ(n, static_cast<ssize_t>(input.size()));
  }
  ::close(in_pipe[1]);

  // The steady clock doesn't jump when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both outputs are drained side by side. Reading one to its end first could hang, with the
  // program blocked on the other pipe once that is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    // Checked on each pass. As poll waits at most 200 ms, a silent program is still noticed soon
    // after the limit.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A failed poll, for example one interrupted by a signal, is simply tried again, and the
    // deadline still bounds the loop.
    if (::poll(fds, 2, 200) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP has to count too: once the writer has closed and nothing is left, it may be the
      // only event, and the read returning 0 is what ends this stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the entry can stay in place and the index still
        // matches sinks.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Only after a kill can descriptors still be open here. The wait that follows also collects the
  // ended process.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(killed) << "the program did not end within 30 s";
  // The exit status has a meaning only for a program that exited by itself, hence the test first.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The mask drops the file type and keeps the permission bits: a regular file with mode 0100600
// gives 0600.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CliMode, ChoosesByFlagNotPosition) {
  struct Case {
    std::vector<std::string> args;
    CliMode mode;
  };
  // The rows fix a ranking that ignores position: an unknown flag beats everything, then come
  // help, version, MCP server, register, unregister and status. So --unregister with --register
  // registers. A lone dash and plain words don't count as flags, while -status with one dash is an
  // unknown one.
  const std::vector<Case> cases = {
      {{"brindlex"}, CliMode::Gui},
      {{}, CliMode::Gui},
      {{"brindlex", "status", "-", "\xff"}, CliMode::Gui},
      // Anything else that looks like a flag is refused, whatever stands beside it.
      {{"brindlex", "--status=1"}, CliMode::UnknownFlag},
      {{"brindlex", "--STATUS"}, CliMode::UnknownFlag},
      {{"brindlex", "--mcp-server", "-status"}, CliMode::UnknownFlag},
      {{"brindlex", "--help", "--"}, CliMode::UnknownFlag},
      {{"brindlex", "--help", "--mcp-server"}, CliMode::Help},
      {{"brindlex", "--register", "-h"}, CliMode::Help},
      {{"brindlex", "--version", "--mcp-server"}, CliMode::Version},
      {{"brindlex", "--version", "--help"}, CliMode::Help},
      {{"brindlex", "\xff\xfe", "--status"}, CliMode::Status},
      {{"brindlex", "--status"}, CliMode::Status},
      {{"brindlex", "--status", "--register"}, CliMode::Register},
      {{"brindlex", "--status", "--unregister"}, CliMode::Unregister},
      {{"brindlex", "--unregister", "--register"}, CliMode::Register},
      {{"brindlex", "--unregister", "--mcp-server"}, CliMode::McpServer},
      {{"brindlex", "--register", "extra", "--mcp-server", "--status"}, CliMode::McpServer},
      // The program path itself is searched too, but is never an unknown flag.
      {{"--register"}, CliMode::Register},
      {{"-x", "--status"}, CliMode::Status},
  };
  for (const auto& c : cases) {
    // Brackets around each argument make empty lists and odd bytes visible when a row fails.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(choose_mode(c.args), c.mode) << shown;
  }
}

TEST(CliMode, EndpointPortPrefersTheBoundPort) {
  AppConfig config;
  EXPECT_EQ(mcp_url(config), "http://127.0.0.1:47823/mcp");
  config.mcp_actual_port = 47900;
  EXPECT_EQ(mcp_url(config), "http://127.0.0.1:47900/mcp");
  // The configured port is now 50000, yet the bound port 47900 still wins. Only after the reset
  // below does 50000 show up in the URL.
  config.mcp_port = 50000;
  EXPECT_EQ(endpoint_port(config), 47900);
  config.mcp_actual_port.reset();
  EXPECT_EQ(mcp_url(config), "http://127.0.0.1:50000/mcp");
  // 0 stands for the default port, never for a URL with port 0.
  config.mcp_port = 0;
  EXPECT_EQ(mcp_url(config), "http://127.0.0.1:47823/mcp");
}

// GoogleTest builds a new fixture object for each test, so each one gets its own home_, ready
// before SetUp runs.
class CliBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing binary gives this
    // one message.
    ASSERT_TRUE(fs::exists(built_binary())) << "build the brindlex target first: " << built_binary();
  }
  // Saves the settings from the test process. The program started afterwards reads them from the
  // same home.
  void save_ports(std::uint16_t port, std::optional<std::uint16_t> actual) {
    AppConfig config;
    config.mcp_port = port;
    config.mcp_actual_port = actual;
    ASSERT_TRUE(config.save());
  }
  // These paths are spelled out here instead of being asked from the program, so a changed
  // location there makes the tests fail.
  fs::path claude() const { return home_.path() / ".config" / "Claude" / "claude_desktop_config.json"; }
  fs::path gemini() const { return home_.path() / ".gemini" / "settings.json"; }
  fs::path codex() const { return home_.path() / ".codex" / "config.toml"; }
  fs::path claude_code() const { return home_.path() / ".claude.json"; }
  fs::path cursor() const { return home_.path() / ".cursor" / "mcp.json"; }
  // Stands in for @BINARY@ in the golden files. The entries are expected to hold the path with
  // links resolved, hence canonical.
  std::string binary() const { return fs::canonical(built_binary()).string(); }

  test::TempHome home_;
};

TEST_F(CliBinary, StatusShowsBoundAndConfiguredPorts) {
  // The two ports differ so that the output shows which one goes into the URL and which is the
  // configured one.
  save_ports(47823, 47900);
  auto r = run({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, golden("status_none.txt"));
  EXPECT_EQ(r.err, "");
  // Status reads no token and creates none.
  EXPECT_FALSE(fs::exists(mcp_token_path()));
}

TEST_F(CliBinary, StatusWithUnreadableSettingsSaysSoAndUsesDefaults) {
  write_file(AppConfig::config_path(), "{ not json");
  auto r = run({"--status"});
  EXPECT_EQ(r.status, 0);
  // The error text comes from check_file called in this process on the same file, so the two
  // messages must agree. The URL falls back to the default port 47823.
  EXPECT_EQ(r.out, "Settings:       " + AppConfig::check_file().error() +
                       "\nMCP URL:        http://127.0.0.1:47823/mcp\nConfigured port: 47823\n"
                       "  Claude Desktop: not registered\n  Gemini CLI: not registered\n  Codex CLI: not registered\n"
                       "  Claude Code: not registered\n  Cursor: not registered\n");
  EXPECT_NE(r.out.find(AppConfig::config_path().string()), std::string::npos);
  // Reporting the problem must not repair or overwrite the user's file.
  EXPECT_EQ(test::read_file(AppConfig::config_path()), "{ not json");
}

TEST_F(CliBinary, RegisterStatusUnregisterRoundTrip) {
  save_ports(47823, 47900);
  write_file(claude(), golden("claude_existing.json"));
  // Gemini CLI gets a folder but no file, so its settings must be created from nothing, while the
  // other four have entries of their own to keep.
  fs::create_directories(gemini().parent_path());
  write_file(codex(), golden("codex_existing.toml"));
  write_file(claude_code(), golden("claude_code_existing.json"));
  write_file(cursor(), golden("cursor_existing.json"));

  auto reg = run({"--register"});
  EXPECT_EQ(reg.status, 0);
  EXPECT_EQ(reg.out, golden("register_all.txt"));
  EXPECT_EQ(reg.err, "");

  // The token the program created is the one in Gemini CLI's entry.
  const std::string token = read_file(mcp_token_path());
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(read_file(claude()), golden("claude_registered.json", {{"@BINARY@", binary()}}));
  // This entry holds the URL and the token, where the others are filled with the path of the
  // program. The URL has 47900 because the saved bound port wins over 47823.
  EXPECT_EQ(read_file(gemini()),
            golden("gemini_registered.json", {{"@TOKEN@", token}, {"@URL@", "http://127.0.0.1:47900/mcp"}}));
  // The file now contains the token, so nobody but its owner may read it.
  EXPECT_EQ(file_mode(gemini()), 0600u);
  EXPECT_EQ(read_file(codex()), golden("codex_registered.toml", {{"@BINARY@", binary()}}));
  EXPECT_EQ(read_file(claude_code()), golden("claude_code_registered.json", {{"@BINARY@", binary()}}));
  EXPECT_EQ(read_file(cursor()), golden("cursor_registered.json", {{"@BINARY@", binary()}}));

  auto status = run({"--status"});
  EXPECT_EQ(status.out, golden("status_registered.txt"));

  auto unreg = run({"--unregister"});
  EXPECT_EQ(unreg.status, 0);
  EXPECT_EQ(unreg.out, golden("unregister_all.txt"));
  EXPECT_EQ(unreg.err, "");
  // These two are compared with golden files made for the state after removal, not with the files
  // they started from.
  EXPECT_EQ(read_file(claude()), golden("claude_unregistered.json"));
  EXPECT_EQ(read_file(codex()), golden("codex_unregistered.toml"));
  // Claude Code's and Cursor's files are as they were, byte for byte.
  EXPECT_EQ(read_file(claude_code()), golden("claude_code_existing.json"));
  EXPECT_EQ(read_file(cursor()), golden("cursor_existing.json"));

  // The golden file of the plain status test fits here because both tests save the ports 47823 and
  // 47900. Change them together.
  EXPECT_EQ(run({"--status"}).out, golden("status_none.txt"));
  // Nothing left to remove: no output.
  auto again = run({"--unregister"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
}

TEST_F(CliBinary, RegisterOnlyWhereInstalled) {
  // Finding no client is not a failure: the exit status stays 0, and the explanation goes to
  // standard error.
  auto none = run({"--register"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  // Nothing found: the places looked at are named, and nothing is created.
  const std::string h = home_.path().string();
  EXPECT_EQ(none.err, "No AI application found to register with; looked for:\n"
                      "  Claude Desktop: " + claude().string() + " (or the folder " + claude().parent_path().string() + ")\n"
                      "  Gemini CLI: " + h + "/.gemini/settings.json (or the folder " + h + "/.gemini)\n"
                      "  Codex CLI: " + h + "/.codex/config.toml (or the folder " + h + "/.codex)\n"
                      "  Claude Code: " + h + "/.claude.json (or the folder " + h + "/.claude)\n"
                      "  Cursor: " + h + "/.cursor/mcp.json (or the folder " + h + "/.cursor)\n"
                      "Install one of them and run brindlex --register again, or add Brindlex by hand "
                      "(command: the path of brindlex, argument: --mcp-server).\n");
  // This file lies directly in the home folder, which always exists, so its parent can't tell
  // whether the client is installed. The message names .claude for that reason.
  EXPECT_FALSE(fs::exists(claude_code()));

  // An empty folder is enough to count as installed, and only that client is touched.
  fs::create_directories(codex().parent_path());
  auto one = run({"--register"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "Registered in Codex CLI\n");
  EXPECT_FALSE(fs::exists(claude()));
  EXPECT_FALSE(fs::exists(gemini()));
}

TEST_F(CliBinary, RegisterFailuresAreReportedPerClient) {
  // Valid TOML of the wrong type, whereas the Claude text below is cut off and can't be parsed.
  // Both kinds must leave the file as it was.
  const std::string bad_codex = "mcp_servers = 3\n";
  write_file(codex(), bad_codex);
  const std::string bad_claude = "{\"mcpServers\": ";
  write_file(claude(), bad_claude);
  fs::create_directories(gemini().parent_path());

  auto r = run({"--register"});
  // Two failures don't change the exit status or stop the client between them. Success goes to
  // standard output and failures to standard error.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Registered in Gemini CLI\n");
  // The broken text is 15 characters long, counting the final space, so the parser meets the end
  // of input at column 16.
  EXPECT_EQ(r.err, "Failed to register in Claude Desktop: " + claude().string() +
                       " is not valid JSON, left unchanged: "
                       "parse error at line 1, column 16: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal\n"
                       "Failed to register in Codex CLI: mcp_servers is not a TOML table\n");
  EXPECT_EQ(read_file(codex()), bad_codex);
  EXPECT_EQ(read_file(claude()), bad_claude);
}

TEST_F(CliBinary, StatusThenRegisterRunsRegistrationOnly) {
  fs::create_directories(gemini().parent_path());
  auto r = run({"--status", "--register"});
  EXPECT_EQ(r.status, 0);
  // The full comparison proves that no status lines were printed beside the registration.
  EXPECT_EQ(r.out, "Registered in Gemini CLI\n");
}

TEST_F(CliBinary, RegisterWithoutTokenWritesBareBearer) {
  // A directory where the token file belongs: it can be neither read nor created.
  fs::create_directories(mcp_token_path());
  fs::create_directories(gemini().parent_path());
  auto r = run({"--register"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Registered in Gemini CLI\n");
  EXPECT_EQ(r.err, "");
  auto doc = nlohmann::json::parse(read_file(gemini()));
  // Registration goes on without a token, and the header keeps its prefix and the trailing space.
  EXPECT_EQ(doc["mcpServers"]["brindlex"]["headers"]["Authorization"], "Bearer ");
}

TEST_F(CliBinary, ExecutablePathThatIsNotUtf8IsReplaced) {
  // The byte FF is never valid in UTF-8, and JSON text has to be UTF-8, so this path can't be
  // written as it is.
  const fs::path dir = home_.path() / "bin\xff";
  fs::create_directories(dir);
  // The program is copied so that the path it finds for itself contains that byte. Its permissions
  // are then set so the owner can run it.
  fs::copy_file(built_binary(), dir / "brindlex");
  fs::permissions(dir / "brindlex", fs::perms::owner_all);
  fs::create_directories(claude().parent_path());
  auto r = run({"--register"}, "", dir / "brindlex");
  EXPECT_EQ(r.out, "Registered in Claude Desktop\n");
  auto doc = nlohmann::json::parse(read_file(claude()));
  // The single bad byte turns into U+FFFD, which takes the three bytes EF BF BD.
  EXPECT_EQ(doc["mcpServers"]["brindlex"]["command"], home_.path().string() + "/bin\xEF\xBF\xBD/brindlex");
}

TEST_F(CliBinary, NoModeFlagWithoutDisplayFailsInOneLine) {
  // The desktop application needs a display; without one it says so and ends.
  std::optional<std::string> display, wayland;
  // The values are copied because the pointers from getenv may no longer be valid once the
  // environment changes.
  if (const char* d = std::getenv("DISPLAY")) display = d;
  if (const char* w = std::getenv("WAYLAND_DISPLAY")) wayland = w;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // A plain word is no flag, so both rows choose the desktop window.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"not-a-flag"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot open the desktop window"), std::string::npos) << r.err;
    // The first newline must also be the last character, which allows exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // The environment belongs to the whole test process, so it is put back for the tests that
  // follow.
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
}

TEST_F(CliBinary, HelpVersionAndUnknownFlags) {
  // A display that cannot be opened: were the window tried, it would say so and end with 1.
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY")) display = d;
  ::setenv("DISPLAY", ":65000", 1);
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // usage_text is called in the test process, which ties the printed help to the shared text
  // instead of a copy.
  EXPECT_EQ(help.out, usage_text());
  EXPECT_EQ(help.err, "");
  for (const char* mode : {"--mcp-server", "--register", "--unregister", "--status", "--version"})
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
  EXPECT_EQ(run({"-h"}).out, usage_text());

  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("brindlex ") + BRINDLEX_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--status=1"}, {"-v"}, {"--mcp-server", "--verbose"}}) {
    auto r = run(args);
    // The message names the unknown flag, and each row has it last. Keep that order when adding
    // rows.
    const std::string flag = args.back();
    // Status 2 sets a wrong call apart from status 1, which a failing desktop window or server
    // gives.
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, "brindlex: unknown option '" + flag + "'\n\n" + usage_text()) << flag;
  }
  // Neither writes settings, a token or a registration.
  EXPECT_FALSE(fs::exists(mcp_token_path()));
  EXPECT_FALSE(fs::exists(AppConfig::config_path()));
  // A variable that was not set before is removed again, not left empty.
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

TEST_F(CliBinary, StdioServerEndsCleanlyWhenClientCloses) {
  // Two messages, each on its own line: a request with id 1 and then a notification, which by the
  // JSON-RPC rules gets no answer.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  // Also shows that the server mode wins over --unregister. run() closes the input after these
  // lines, and that is the signal to end.
  auto r = run({"--unregister", "--mcp-server"}, init);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // Only the first line is parsed, since messages are separated by newlines.
  auto answer = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["protocolVersion"], "2024-11-05");
}

TEST_F(CliBinary, StdioServerFailsWhenClientClosesBeforeInitialize) {
  // With no input given, the program sees the end of its input at once, before a session was set
  // up. That counts as a failure, unlike the close after initialize.
  auto r = run({"--mcp-server"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(r.err.rfind("MCP server error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // Stdio mode touches no application file.
  EXPECT_FALSE(fs::exists(home_.path() / ".gemini"));
}

}  // namespace
}  // namespace brindlex
