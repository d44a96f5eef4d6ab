/*
 * Checks how the brindlex server entry is written into, looked up in and removed from the
 * configuration files of five MCP clients, TOML for Codex CLI and JSON for the other four. Each
 * test gets its own temporary home and a fixed umask, lays down files or folders there, calls the
 * registration functions and compares what is on disk: bytes, mode bits, directory contents. Apart
 * from register_json_at, which takes a path, the functions work out the file locations themselves,
 * so the home must be prepared before they are called. Expected texts are golden files with
 * placeholders filled in, or literals.
 */
#include "server/registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "golden/golden.hpp"
#include "support/temp_home.hpp"

namespace brindlex {
namespace {
namespace fs = std::filesystem;
using test::golden;
using test::read_file;
using test::write_file;

// Of the golden files, only Gemini's takes the URL and the token; the other clients' entries start
// this binary with --mcp-server, so theirs take @BINARY@ instead.
constexpr const char* kUrl = "http://127.0.0.1:47823/mcp";
constexpr const char* kToken = "tok-123";

// /proc/self/exe is Linux's link to the running executable, here the test program itself.
// Resolving it gives the absolute path expected in the entries, whatever directory the tests were
// built in.
std::string binary_path() { return fs::canonical("/proc/self/exe").string(); }

// The mask drops the file type bits and keeps the permissions with the set-ID and sticky bits:
// 0100644 gives 0644. stat follows symbolic links, so the mode is the target's. When stat fails,
// the failure is recorded and the zeroed struct yields 0; the test goes on.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only the named file is left in its directory: no temporary file remains after a write.
std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> names;
  // The iterator skips only "." and "..", so a leftover temporary file with a leading dot would be
  // listed too.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting makes the result comparable with a fixed
  // vector.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so no file passes from one test to the next. The
// path helpers spell the expected locations out by hand rather than asking the code under test,
// and serve both to prepare files and to check them.
class Registration : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and takes bits away from the mode of new files: with
  // 022, a file requested as 0666 comes out as 0644. Fixing it here makes the mode checks
  // independent of the shell that starts the tests; the former value is kept for TearDown to put
  // back.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The location expected as long as XDG_CONFIG_HOME does not point elsewhere.
  fs::path claude() const { return home_.path() / ".config" / "Claude" / "claude_desktop_config.json"; }
  fs::path gemini() const { return home_.path() / ".gemini" / "settings.json"; }
  fs::path codex() const { return home_.path() / ".codex" / "config.toml"; }
  fs::path claude_code() const { return home_.path() / ".claude.json"; }
  fs::path cursor() const { return home_.path() / ".cursor" / "mcp.json"; }

  test::TempHome home_;
  mode_t old_umask_ = 0;
};

TEST_F(Registration, ClientsNamesAndPaths) {
  EXPECT_EQ(McpClient(McpClient::ClaudeDesktop).display_name(), "Claude Desktop");
  EXPECT_EQ(McpClient(McpClient::GeminiCli).display_name(), "Gemini CLI");
  EXPECT_EQ(McpClient(McpClient::CodexCli).display_name(), "Codex CLI");
  EXPECT_EQ(McpClient(McpClient::ClaudeCode).display_name(), "Claude Code");
  EXPECT_EQ(McpClient(McpClient::Cursor).display_name(), "Cursor");
  EXPECT_EQ(McpClient(McpClient::ClaudeCode).config_path(), claude_code());
  EXPECT_EQ(McpClient(McpClient::Cursor).config_path(), cursor());
  EXPECT_EQ(claude_desktop_config_path(), claude());
  EXPECT_EQ(gemini_cli_config_path(), gemini());
  EXPECT_EQ(codex_cli_config_path(), codex());
  // Codex CLI's path is reached both through the free function and through the client object, and
  // the two must agree.
  EXPECT_EQ(McpClient(McpClient::CodexCli).config_path(), codex());
  EXPECT_EQ(brindlex_binary_path(), binary_path());
}

TEST_F(Registration, ClaudeDesktopFollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (home_.path() / "elsewhere").c_str(), 1);
  // The variable stands in for the .config folder alone: the Claude folder and the file name are
  // appended as before.
  EXPECT_EQ(claude_desktop_config_path(), home_.path() / "elsewhere" / "Claude" / "claude_desktop_config.json");
}

TEST_F(Registration, InstalledWhenFileOrFolderExists) {
  const McpClient codex_client = McpClient::CodexCli;
  EXPECT_FALSE(codex_client.is_installed());
  fs::create_directories(codex().parent_path());
  // The empty folder is enough; config.toml itself is not there yet.
  EXPECT_TRUE(codex_client.is_installed());
  // A regular file where the folder should be is no installation.
  fs::remove_all(codex().parent_path());
  write_file(home_.path() / ".codex", "");
  // With .codex a regular file, config.toml cannot exist below it either, so both signs of an
  // installation are missing.
  EXPECT_FALSE(codex_client.is_installed());

  // The file through a symbolic link counts; a dangling link in an absent folder does not.
  write_file(home_.path() / "real.json", "{}");
  fs::create_directories(claude().parent_path());
  fs::create_symlink(home_.path() / "real.json", claude());
  EXPECT_TRUE(McpClient(McpClient::ClaudeDesktop).is_installed());
  EXPECT_FALSE(McpClient(McpClient::GeminiCli).is_installed());
}

TEST_F(Registration, GeminiFolderOnlyGetsNewOwnerOnlyFile) {
  fs::create_directories(gemini().parent_path());
  // register_all goes by what is installed. Only the .gemini folder exists here, so one result
  // comes back and no file appears for Claude Desktop or Codex CLI.
  auto results = register_all(kUrl, kToken);
  // ASSERT and not EXPECT, because results[0] below would read past the end of an empty vector.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, McpClient::GeminiCli);
  ASSERT_TRUE(results[0].second) << results[0].second.error();

  EXPECT_EQ(read_file(gemini()), golden("gemini_registered.json", {{"@TOKEN@", kToken}, {"@URL@", kUrl}}));
  // The entry holds the bearer token, so the file is its owner's alone, although umask 022 by
  // itself would have let group and others read it.
  EXPECT_EQ(file_mode(gemini()), 0600u);
  EXPECT_EQ(dir_entries(gemini().parent_path()), std::vector<std::string>{"settings.json"});
  EXPECT_FALSE(fs::exists(claude()));
  EXPECT_FALSE(fs::exists(codex()));

  auto status = status_all();
  // Unlike register_all, status_all has a pair for each of the five clients, also for those not
  // installed. Gemini CLI therefore stands at index 1 here and at index 0 in the results above.
  ASSERT_EQ(status.size(), 5u);
  EXPECT_EQ(status[0], (std::pair<McpClient, bool>{McpClient::ClaudeDesktop, false}));
  EXPECT_EQ(status[1], (std::pair<McpClient, bool>{McpClient::GeminiCli, true}));
  EXPECT_EQ(status[2], (std::pair<McpClient, bool>{McpClient::CodexCli, false}));
}

TEST_F(Registration, GeminiExistingReadableFileBecomesOwnerOnly) {
  write_file(gemini(), R"({"theme": "Default"})");
  ::chmod(gemini().c_str(), 0644);
  ASSERT_TRUE(register_mcp_server(McpClient::GeminiCli, kUrl, kToken));
  // An existing 0644 is narrowed, since the file now holds the token. Claude Desktop's file, which
  // gets no token, keeps its mode in the next test.
  EXPECT_EQ(file_mode(gemini()), 0600u);
  ASSERT_TRUE(unregister_mcp_server(McpClient::GeminiCli));
  // Removing the entry also writes the file; the mode stays at 0600 and does not go back to 0644.
  EXPECT_EQ(file_mode(gemini()), 0600u);
  // The document is laid out anew: keys sorted, so mcpServers comes before theme, two blanks of
  // indentation and no final line feed. The servers object that registering added stays behind,
  // empty.
  EXPECT_EQ(read_file(gemini()), "{\n  \"mcpServers\": {},\n  \"theme\": \"Default\"\n}");
}

TEST_F(Registration, ClaudeKeepsOtherMembersSortedAndIsIdempotent) {
  write_file(claude(), golden("claude_existing.json"));
  ::chmod(claude().c_str(), 0640);
  const std::string expected = golden("claude_registered.json", {{"@BINARY@", binary_path()}});

  ASSERT_TRUE(register_mcp_server(McpClient::ClaudeDesktop, kUrl, kToken));
  EXPECT_EQ(read_file(claude()), expected);
  // The second call finds the entry already there and must replace it with the same bytes, neither
  // doubling it nor moving other members.
  ASSERT_TRUE(register_mcp_server(McpClient::ClaudeDesktop, kUrl, kToken));
  EXPECT_EQ(read_file(claude()), expected);
  // The user's file keeps its own mode; no temporary file is left beside it.
  EXPECT_EQ(file_mode(claude()), 0640u);
  EXPECT_EQ(dir_entries(claude().parent_path()), std::vector<std::string>{"claude_desktop_config.json"});

  ASSERT_TRUE(unregister_mcp_server(McpClient::ClaudeDesktop));
  // The result has its own golden file and is not held against claude_existing.json: for this
  // client, going back to the very first bytes is not promised. That promise is tested for Claude
  // Code and Cursor further down.
  EXPECT_EQ(read_file(claude()), golden("claude_unregistered.json"));
}

TEST_F(Registration, NewFilesGetTheUsualMode) {
  fs::create_directories(claude().parent_path());
  fs::create_directories(codex().parent_path());
  ASSERT_TRUE(register_mcp_server(McpClient::ClaudeDesktop, kUrl, kToken));
  ASSERT_TRUE(register_mcp_server(McpClient::CodexCli, kUrl, kToken));
  // Neither entry carries a token, so both files get the ordinary 0666 less umask 022, which is
  // 0644, where a new Gemini file gets 0600.
  EXPECT_EQ(file_mode(claude()), 0644u);
  EXPECT_EQ(file_mode(codex()), 0644u);
}

TEST_F(Registration, MissingFoldersAreCreated) {
  // Registering one client directly does not require it to be installed.
  ASSERT_TRUE(register_json_at(home_.path() / "a" / "b" / "c.json", nlohmann::json{{"x", 1}}));
  // The given object becomes the value of mcpServers.brindlex, and the objects around it are made
  // as needed, just like the folders a and b.
  EXPECT_EQ(read_file(home_.path() / "a" / "b" / "c.json"),
            "{\n  \"mcpServers\": {\n    \"brindlex\": {\n      \"x\": 1\n    }\n  }\n}");
}

TEST_F(Registration, SymlinkedFileIsWrittenThroughTheLink) {
  const fs::path real = home_.path() / "dotfiles" / "claude.json";
  write_file(real, "{}");
  fs::create_directories(claude().parent_path());
  fs::create_symlink(real, claude());
  ASSERT_TRUE(register_mcp_server(McpClient::ClaudeDesktop, kUrl, kToken));
  // Renaming a finished temporary file onto claude() itself would put a regular file in the link's
  // place. The link has to survive and its target has to receive the entry.
  EXPECT_TRUE(fs::is_symlink(claude()));
  EXPECT_TRUE(is_registered(McpClient::ClaudeDesktop));
  EXPECT_NE(read_file(real).find("--mcp-server"), std::string::npos);
}

TEST_F(Registration, CodexKeepsOtherTablesAndIsIdempotent) {
  write_file(codex(), golden("codex_existing.toml"));
  const std::string expected = golden("codex_registered.toml", {{"@BINARY@", binary_path()}});
  ASSERT_TRUE(register_mcp_server(McpClient::CodexCli, kUrl, kToken));
  EXPECT_EQ(read_file(codex()), expected);
  EXPECT_TRUE(is_registered(McpClient::CodexCli));
  // TOML forbids defining a table twice, so a second [mcp_servers.brindlex] would leave a file
  // that no longer parses. The existing table has to be replaced.
  ASSERT_TRUE(register_mcp_server(McpClient::CodexCli, kUrl, kToken));
  EXPECT_EQ(read_file(codex()), expected);

  ASSERT_TRUE(unregister_mcp_server(McpClient::CodexCli));
  EXPECT_EQ(read_file(codex()), golden("codex_unregistered.toml"));
  EXPECT_FALSE(is_registered(McpClient::CodexCli));
}

TEST_F(Registration, CodexNewFileAndEmptiedTable) {
  fs::create_directories(codex().parent_path());
  ASSERT_TRUE(register_mcp_server(McpClient::CodexCli, kUrl, kToken));
  // args comes before command because the keys are written in sorted order. Single quotes are
  // TOML's literal strings, in which a backslash is an ordinary character.
  EXPECT_EQ(read_file(codex()),
            "[mcp_servers.brindlex]\nargs = [ '--mcp-server' ]\ncommand = '" + binary_path() + "'\n");
  ASSERT_TRUE(unregister_mcp_server(McpClient::CodexCli));
  // Only the brindlex table goes. Its parent, so far present only through the dotted header, stays
  // as an empty table of its own, and the file is not deleted.
  EXPECT_EQ(read_file(codex()), "[mcp_servers]\n");
}

// This file is valid TOML, so it parses, and the refusal comes from the shape of mcp_servers, a
// string where a table is needed. The message is compared whole, and the file must keep its bytes.
TEST_F(Registration, CodexServersNotATable) {
  const std::string original = "mcp_servers = \"nope\"\nmodel = \"o3\"\n";
  write_file(codex(), original);
  auto r = register_mcp_server(McpClient::CodexCli, kUrl, kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mcp_servers is not a TOML table");
  EXPECT_EQ(read_file(codex()), original);
  EXPECT_FALSE(is_registered(McpClient::CodexCli));
}

// Files this program cannot understand are never overwritten, by registering or removing.
TEST_F(Registration, UnparsableFilesAreLeftUntouched) {
  struct Case {
    McpClient client;
    std::string content;
    // A fragment of the message, which also contains a path that differs with each temporary home.
    // It doubles as the mark of the array row in the loop below, so rewording it there changes
    // which rows are tried for removal.
    std::string error_part;
  };
  // Three kinds of refusal: text that does not parse (cut-off JSON, a comment, a TOML key set
  // twice), documents whose top level is no object, and objects whose "mcpServers" is an array, a
  // string or present twice. A plain JSON parse would accept the doubled key and keep one of the
  // two values, so that row needs a check of its own.
  const std::vector<Case> cases = {
      {McpClient::ClaudeDesktop, "{\"mcpServers\": {\"a\": 1},", "is not valid JSON, left unchanged"},
      {McpClient::ClaudeDesktop, "[1, 2]", "does not hold a JSON object, left unchanged"},
      {McpClient::GeminiCli, "{\"mcpServers\": [\"brindlex\"]}", "\"mcpServers\" in "},
      {McpClient::GeminiCli, "not json at all", "is not valid JSON, left unchanged"},
      {McpClient::CodexCli, "model = = \"o3\"\n[mcp_servers.brindlex]\n", "is not valid TOML, left unchanged"},
      {McpClient::CodexCli, "a = 1\na = 2\n", "is not valid TOML, left unchanged"},
      {McpClient::ClaudeCode, "{\"projects\": {}, /* a comment */}", "is not valid JSON, left unchanged"},
      {McpClient::ClaudeCode, "{\"mcpServers\": {}, \"mcpServers\": {\"a\": 1}}", "is there more than once, left unchanged"},
      {McpClient::Cursor, "{\"mcpServers\": \"x\"}", "is not an object, left unchanged"},
      {McpClient::Cursor, "null", "does not hold a JSON object, left unchanged"},
  };
  for (const auto& c : cases) {
    // All rows run through the same lines; the trace adds the row's content to a failure message.
    SCOPED_TRACE(c.content);
    const fs::path path = c.client.config_path();
    write_file(path, c.content);
    ::chmod(path.c_str(), 0644);
    auto r = register_mcp_server(c.client, kUrl, kToken);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(path.string()), std::string::npos) << r.error();
    EXPECT_EQ(read_file(path), c.content);
    // This matters for the Gemini rows: a successful registration narrows the mode to 0600, so a
    // refused one must not have touched it beforehand.
    EXPECT_EQ(file_mode(path), 0644u);
    // False even where the name occurs in the text, as in the broken TOML with a
    // [mcp_servers.brindlex] header and in the array holding "brindlex".
    EXPECT_FALSE(is_registered(c.client));
    // An array "mcpServers" holds nothing to remove, so removing rewrites it unchanged in meaning.
    if (c.error_part != "\"mcpServers\" in ") {
      EXPECT_FALSE(unregister_mcp_server(c.client));
      EXPECT_EQ(read_file(path), c.content);
    }
    fs::remove(path);
  }
}

// Claude Code's and Cursor's files hold their owners' own settings and servers: registering adds
// the entry's bytes alone, removing it gives back the file as it was.
TEST_F(Registration, ClaudeCodeAndCursorKeepTheirFilesByteForByte) {
  struct Case {
    McpClient client;
    fs::path path;
    // Names of golden files, not their contents; golden() loads them in the loop.
    std::string existing, registered;
  };
  const std::vector<Case> cases = {
      {McpClient::ClaudeCode, claude_code(), "claude_code_existing.json", "claude_code_registered.json"},
      {McpClient::Cursor, cursor(), "cursor_existing.json", "cursor_registered.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    const std::string original = golden(c.existing);
    write_file(c.path, original);
    ::chmod(c.path.c_str(), 0600);
    // For Claude Code the file alone counts here, as there is no .claude folder in this home.
    EXPECT_TRUE(c.client.is_installed());
    EXPECT_FALSE(is_registered(c.client));
    const std::string expected = golden(c.registered, {{"@BINARY@", binary_path()}});
    ASSERT_TRUE(register_mcp_server(c.client, kUrl, kToken));
    EXPECT_EQ(read_file(c.path), expected);
    ASSERT_TRUE(register_mcp_server(c.client, kUrl, kToken));
    EXPECT_EQ(read_file(c.path), expected);
    EXPECT_TRUE(is_registered(c.client));
    // A mode stricter than the usual 0644 has to survive the writing, here and again after the
    // removal.
    EXPECT_EQ(file_mode(c.path), 0600u);

    ASSERT_TRUE(unregister_mcp_server(c.client));
    // Compared with the original text itself: blanks, line breaks and key order must all come
    // through two registrations and a removal.
    EXPECT_EQ(read_file(c.path), original);
    EXPECT_FALSE(is_registered(c.client));
    EXPECT_EQ(file_mode(c.path), 0600u);
  }
  // Only the top-level servers count: a project's own "mcpServers" is not Brindlex's entry.
  write_file(claude_code(), R"({"projects": {"/w": {"mcpServers": {"brindlex": {}}}}})");
  EXPECT_FALSE(is_registered(McpClient::ClaudeCode));
}

TEST_F(Registration, ClaudeCodeIsFoundByItsFileOrItsFolder) {
  const McpClient code = McpClient::ClaudeCode;
  // The home folder, which always exists, is no sign of Claude Code.
  EXPECT_FALSE(code.is_installed());
  // With nothing installed, register_all returns no results at all, rather than a failure for each
  // client.
  EXPECT_TRUE(register_all(kUrl, kToken).empty());
  EXPECT_FALSE(fs::exists(claude_code()));

  fs::create_directories(home_.path() / ".claude");
  // The .claude folder is a second sign beside the file. The file is still missing and is created
  // in the home, not in that folder, by the registration below.
  EXPECT_TRUE(code.is_installed());
  fs::create_directories(home_.path() / ".cursor");
  auto results = register_all(kUrl, kToken);
  // Results keep the clients' order but leave out those not installed, so Claude Code and Cursor
  // move up to indexes 0 and 1.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, McpClient::ClaudeCode);
  EXPECT_EQ(results[1].first, McpClient::Cursor);
  // A new file holds the servers alone, laid out as Claude Code lays out its own.
  EXPECT_EQ(read_file(claude_code()), "{\n  \"mcpServers\": {\n    \"brindlex\": {\n      \"type\": \"stdio\",\n"
                                      "      \"command\": \"" + binary_path() + "\",\n      \"args\": [\n"
                                      "        \"--mcp-server\"\n      ]," "\n      \"env\": {}\n    }\n  }\n}\n");
  // Compared as parsed values, so the layout of Cursor's file is left open here. Its entry has
  // neither "type" nor "env", which Claude Code's has. The inner braces around "--mcp-server"
  // build an array of one element.
  EXPECT_EQ(nlohmann::json::parse(read_file(cursor()))["mcpServers"]["brindlex"],
            (nlohmann::json{{"command", binary_path()}, {"args", {"--mcp-server"}}}));
  EXPECT_EQ(file_mode(claude_code()), 0644u);

  auto removed = unregister_all();
  ASSERT_EQ(removed.size(), 2u);
  // A file that registering created is not deleted again: the empty servers object stays, followed
  // by a final line feed, which Gemini's file does not have.
  EXPECT_EQ(read_file(claude_code()), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(read_file(cursor()), "{\n  \"mcpServers\": {}\n}\n");
  // Nothing left to remove: the files are not written again.
  const auto stamp = fs::last_write_time(claude_code());
  // Removing an entry that is not there counts as success, so the call can be repeated.
  EXPECT_TRUE(unregister_mcp_server(McpClient::ClaudeCode));
  EXPECT_EQ(fs::last_write_time(claude_code()), stamp);
}

TEST_F(Registration, RegisteredMeansTheKeyIsPresent) {
  struct Case {
    std::string content;
    bool registered;
  };
  // Only the key under the top-level "mcpServers" decides, whatever its value: even null counts. A
  // key beside "mcpServers" or an array element does not, and a document that is no object, or an
  // empty file, answers false instead of raising an error.
  const std::vector<Case> cases = {
      {R"({"mcpServers": {"brindlex": null}})", true},
      {R"({"mcpServers": {"brindlex": {"command": "x"}}})", true},
      {R"({"mcpServers": {"other": {}}})", false},
      {R"({"mcpServers": ["brindlex"]})", false},
      {R"({"brindlex": {}})", false},
      {R"("brindlex")", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(claude(), c.content);
    EXPECT_EQ(is_registered(McpClient::ClaudeDesktop), c.registered) << c.content;
  }
  // A dotted key makes mcp_servers a table holding the integer brindlex. As in the JSON rows,
  // being present is enough.
  write_file(codex(), "mcp_servers.brindlex = 1\n");
  EXPECT_TRUE(is_registered(McpClient::CodexCli));
  // [brindlex] opens a table at the top level, beside mcp_servers and not inside it.
  write_file(codex(), "[mcp_servers]\n[brindlex]\n");
  EXPECT_FALSE(is_registered(McpClient::CodexCli));
}

TEST_F(Registration, UnregisterAllTouchesOnlyRegisteredClients) {
  // With no entry anywhere there is nothing to report, and looking for one must not create the
  // clients' folders.
  EXPECT_TRUE(unregister_all().empty());
  EXPECT_FALSE(fs::exists(home_.path() / ".config" / "Claude"));
  EXPECT_FALSE(fs::exists(home_.path() / ".gemini"));
  EXPECT_FALSE(fs::exists(home_.path() / ".codex"));

  write_file(gemini(), R"({"mcpServers": {"brindlex": {"httpUrl": "x"}}})");
  const std::string other = R"({"mcpServers": {"other": {}}})";
  write_file(claude(), other);
  auto results = unregister_all();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, McpClient::GeminiCli);
  EXPECT_TRUE(results[0].second);
  // The emptied servers object stays.
  EXPECT_EQ(read_file(gemini()), "{\n  \"mcpServers\": {}\n}");
  // Claude Desktop is present but holds only another server, so it gets no result. Had its file
  // been written again, this single line would have come back indented over several lines.
  EXPECT_EQ(read_file(claude()), other);
}

TEST_F(Registration, ReRegisterUpdatesOnlyExistingEntries) {
  fs::create_directories(codex().parent_path());  // installed, but holds no entry
  ASSERT_TRUE(register_mcp_server(McpClient::ClaudeDesktop, kUrl, kToken));
  ASSERT_TRUE(register_mcp_server(McpClient::GeminiCli, kUrl, kToken));
  const std::string claude_before = read_file(claude());

  const std::string new_url = "http://127.0.0.1:47830/mcp";
  // Clients are chosen by an existing entry and not by being installed: Codex CLI has its folder,
  // yet gets no result and no file.
  auto results = re_register_existing(new_url, "tok-new");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, McpClient::ClaudeDesktop);
  EXPECT_EQ(results[1].first, McpClient::GeminiCli);
  EXPECT_TRUE(results[0].second && results[1].second);
  EXPECT_EQ(read_file(gemini()), golden("gemini_registered.json", {{"@TOKEN@", "tok-new"}, {"@URL@", new_url}}));
  // Claude Desktop's entry depends on neither the URL nor the token, so it is reported as updated
  // while its bytes stay the same.
  EXPECT_EQ(read_file(claude()), claude_before);
  EXPECT_FALSE(fs::exists(codex()));
}

TEST_F(Registration, RegisterAllReportsEachClient) {
  fs::create_directories(claude().parent_path());
  write_file(gemini(), "{broken");
  fs::create_directories(codex().parent_path());
  // The broken Gemini file stands between two good clients in the order of the results. Its
  // failure is reported in its own place and does not keep Codex CLI, which follows, from being
  // registered.
  auto results = register_all(kUrl, "");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].second);
  EXPECT_FALSE(results[1].second);
  EXPECT_TRUE(results[2].second);
  EXPECT_EQ(read_file(gemini()), "{broken");
  EXPECT_TRUE(is_registered(McpClient::ClaudeDesktop));
  EXPECT_TRUE(is_registered(McpClient::CodexCli));
}

TEST_F(Registration, EmptyTokenGivesBareBearer) {
  ASSERT_TRUE(register_mcp_server(McpClient::GeminiCli, kUrl, ""));
  auto doc = nlohmann::json::parse(read_file(gemini()));
  // The header is written even without a token: the scheme and its blank, with nothing after them.
  EXPECT_EQ(doc["mcpServers"]["brindlex"]["headers"]["Authorization"], "Bearer ");
}

}  // namespace
}  // namespace brindlex
