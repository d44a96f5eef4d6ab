// list_files, write_file and read_file called directly on a ToolSet against the SSH test host, near
// and through a latency relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <span>
#include <thread>

#include "base/clean_content.hpp"
#include "base/shell_escape.hpp"
#include "base/utf8.hpp"
#include "ssh/channel.hpp"  // set_session_watcher
#include "ssh/pool.hpp"
#include "support/latency_relay.hpp"
#include "tools/file_tools.hpp"
#include "tools/tool_fixture.hpp"
#include "tools/utility_hosts.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::StartsWith;

using test::call;
using test::q;
using test::unique_name;

std::string consent_text(const std::string& path) {
  return "NOT READ — consent required. '" + path +
         "' is in the input directory and may be user-provided data, which can be sensitive (e.g. patient/PHI "
         "data). Do NOT load it into the conversation without the user's permission.\n\nAsk the user, in their "
         "language, whether you may read this input file:\n- If they agree: call read_file again with "
         "confirm_read=true.\n- If they decline: do NOT read it — instead ask them to tell you the specific "
         "information you need (e.g. column names, group labels, sample IDs) so you can proceed without exposing "
         "the data.";
}

std::string too_large_text(const std::string& path) {
  return "NOT READ — '" + path +
         "' is too large to load into the conversation (> 2 MB). Large files are usually raw data; view it with "
         "show_results (in the browser) or save it with download_results instead.";
}

std::string binary_text(const std::string& path) {
  return "NOT READ — '" + path +
         "' looks like a binary file (contains NUL bytes). Use show_results to view it in the browser instead of "
         "read_file.";
}

// `size` bytes of valid UTF-8 text with sequences of every length (so that the pieces the host's
// output comes in cut through some), starting and ending with a letter.
std::string text_of(std::size_t size) {
  static const std::string unit = "line \u00fc \u20ac \U0001d11e a\tb\n";
  std::string text;
  text.reserve(size);
  while (text.size() + unit.size() <= size) text += unit;
  text.resize(size, 'a');
  if (size > 0) text.front() = 'B', text.back() = 'E';
  return text;
}

// The names of the temporary files of writes in `folder`.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(kWriteTempPrefix)) left.push_back(e.path().filename().string());
  return left;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

class FileTools : public test::RemoteToolTest {
 protected:
  FileTools() : RemoteToolTest("file-tools") {}

  // Fixtures go straight onto the host's disk, owned by the test account.
  void put(const std::string& path, const std::string& bytes) {
    host->run_as_user("mkdir -p -- " + quote_word(fs::path(path).parent_path().string()));
    test::write_file(path, bytes);
    host->run_as_root("chown " + host->user() + ": " + quote_word(path));
  }

  mcp::ToolResult list(const std::string& path) { return call(list_files(*server, ListFilesParams{path})); }
  mcp::ToolResult write(const std::string& path, const std::string& content) {
    return call(write_file(*server, WriteFileParams{path, content}));
  }
  mcp::ToolResult read(const std::string& path, std::optional<bool> confirm = std::nullopt) {
    return call(read_file(*server, ReadFileParams{path, confirm}));
  }
  // The same where the answer may be written as it comes, as over stdio: such an answer is the
  // line the whole one would have been, byte for byte.
  mcp::ToolResult read_streamed(const std::string& path, bool* streamed = nullptr) {
    auto line = std::make_shared<test::CapturedLine>();
    mcp::Progress progress;
    progress.set_answer_stream(std::make_shared<mcp::AnswerStream>(7, [line] { return line; }, nullptr));
    const auto got = call(read_file(*server, ReadFileParams{path, std::nullopt}, progress));
    if (streamed != nullptr) *streamed = got.sent;
    return got.sent ? line->answer(7) : got;
  }
  // A folder in `dir` whose listing is larger than an answer may be: about 250 bytes a line, so
  // 10,000 entries make 2.4 MiB.
  void make_huge_folder(const std::string& name) {
    sh("mkdir " + q(name) + " && cd " + q(name) + " && seq -f 'entry-%06g-" + std::string(180, 'x') +
       "' 1 10000 | xargs touch");
  }
};

// ---- list_files ----

TEST_F(FileTools, ListDirectoryFileAndFailures) {
  put(dir + "/a.txt", "a");
  put(dir + "/it's b", "b");
  auto listing = list(dir);
  EXPECT_FALSE(listing.is_error) << listing.text;
  EXPECT_THAT(listing.text, StartsWith("total "));
  EXPECT_THAT(listing.text, HasSubstr(" a.txt\n"));
  EXPECT_THAT(listing.text, HasSubstr("it's b"));

  auto one = list(dir + "/a.txt");
  EXPECT_FALSE(one.is_error);
  EXPECT_THAT(one.text, HasSubstr(dir + "/a.txt"));
  EXPECT_THAT(one.text, Not(HasSubstr("total")));

  auto missing = list(dir + "/nope");
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text, StartsWith("Cannot list '" + dir + "/nope': ls: "));
  EXPECT_THAT(missing.text, HasSubstr("No such file or directory"));

  auto windows = list("C:\\data\\x");
  EXPECT_TRUE(windows.is_error);
  EXPECT_THAT(windows.text, StartsWith("Cannot list '/mnt/c/data/x': ls: "));
}

TEST_F(FileTools, ListNameThatLooksLikeAnOption) {
  const std::string name = unique_name("-h7-list-");
  sh("mkdir ~/'" + name + "' && touch ~/'" + name + "'/inside");
  auto listing = list(name);
  host->run_as_user("rm -rf -- ~/'" + name + "'");
  EXPECT_FALSE(listing.is_error) << listing.text;
  EXPECT_THAT(listing.text, HasSubstr("inside"));
}

// Names that a utility would take for an option or for its standard input are files of the
// login folder like any other, for each of the three tools.
TEST_F(FileTools, OptionLikeNamesAreFilesOfTheLoginFolder) {
  struct Removed {
    test::TestHost* host;
    ~Removed() { host->run_as_user("cd && rm -rf -- ./- ./-rf ./--help"); }
  } removed{host};
  const std::string home = host->home();
  for (const std::string name : {"-", "-rf", "--help"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read(name).is_error) << "nothing there yet: " << read(name).text;
    EXPECT_EQ(write(name, "content of " + name).text, "File written: " + name);
    EXPECT_EQ(test::read_file(home + "/" + name), "content of " + name);
    EXPECT_EQ(read(name).text, "content of " + name);
    const auto listed = list(name);
    EXPECT_FALSE(listed.is_error) << listed.text;
    EXPECT_THAT(listed.text, EndsWith(" " + name));  // the name as the caller wrote it
    // A folder of that name is listed, and written into.
    sh("cd && rm -f -- ./" + name);
    EXPECT_EQ(write(name + "/inside", "x").text, "File written: " + name + "/inside");
    EXPECT_THAT(list(name).text, EndsWith(" inside"));
  }
  EXPECT_FALSE(fs::exists(home + "/inside"));
}

// A listing larger than an answer may be: whole lines of it up to 2 MiB, and the number left out.
TEST_F(FileTools, ListOfAHugeFolderIsCutAtLineEnds) {
  const std::string big = dir + "/big";
  make_huge_folder("big");
  // The whole listing, read as the tool reads (same login, same locale).
  auto full = ssh::exec(settings, "ls -la -- " + q(big));
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->exit_status, 0);
  while (!full->output.empty() && full->output.back() == '\n') full->output.pop_back();
  ASSERT_GT(full->output.size(), 2u * 1024 * 1024);
  const auto total_lines = static_cast<std::size_t>(std::count(full->output.begin(), full->output.end(), '\n')) + 1;

  auto listing = list(big);
  EXPECT_FALSE(listing.is_error);
  EXPECT_LE(listing.text.size(), 2u * 1024 * 1024);
  std::smatch note;
  ASSERT_TRUE(std::regex_search(listing.text, note,
                                std::regex("\n\n\\((\\d+) more entries not shown: the answer stops at 2 MB\\)$")))
      << listing.text.substr(listing.text.size() - 200);
  const std::string shown = listing.text.substr(0, static_cast<std::size_t>(note.position(0)));
  // What is shown is the listing's start, ending at a line's end; shown and left out make all lines.
  EXPECT_EQ(full->output.compare(0, shown.size(), shown), 0);
  EXPECT_EQ(full->output[shown.size()], '\n');
  const auto shown_lines = static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n')) + 1;
  EXPECT_EQ(shown_lines + std::stoul(note[1].str()), total_lines);
  EXPECT_GT(shown.size(), 2u * 1024 * 1024 - 1024);
}

TEST_F(FileTools, UnreachableHostIsNoAnswer) {
  settings.ssh_port = 1;
  save();
  const std::string error = test::unreachable_error(list_files(*server, ListFilesParams{dir}));
  EXPECT_THAT(error, StartsWith("TCP connect failed: "));
  EXPECT_THAT(error, HasSubstr("(after 3 attempts)"));
  EXPECT_EQ(test::unreachable_error(read_file(*server, ReadFileParams{dir + "/f", std::nullopt})), error);
}

// ---- write_file ----

TEST_F(FileTools, WriteCreatesDirectoriesAndStoresBytes) {
  const std::string nested = dir + "/new/deeper/f.txt";
  const std::string content = "it's \\ $HOME `id`\nline two\r\n\ttab ünïcode";
  auto written = write(nested, content);
  EXPECT_FALSE(written.is_error) << written.text;
  EXPECT_EQ(written.text, "File written: " + nested);
  EXPECT_EQ(test::read_file(nested), content);

  EXPECT_EQ(write(nested, "").text, "File written: " + nested);
  EXPECT_EQ(test::read_file(nested), "");
  EXPECT_EQ(fs::directory_iterator(dir + "/new/deeper")->path().filename(), "f.txt");  // no temporary file left
}

TEST_F(FileTools, WriteBareNameGoesToLoginDirectory) {
  const std::string name = unique_name("h7-bare-") + ".txt";
  auto written = write(name, "bare");
  const std::string where = host->home() + "/" + name;
  const std::string stored = fs::exists(where) ? test::read_file(where) : "(missing)";
  host->run_as_user("rm -f -- ~/'" + name + "'");
  EXPECT_EQ(written.text, "File written: " + name);
  EXPECT_EQ(stored, "bare");
}

TEST_F(FileTools, WriteBelowAFileFails) {
  put(dir + "/plain", "x");
  auto written = write(dir + "/plain/sub/f.txt", "data");
  EXPECT_TRUE(written.is_error);
  EXPECT_THAT(written.text,
              StartsWith("Cannot write '" + dir + "/plain/sub/f.txt': Write failed after 3 attempts: chunk write failed: "));
  EXPECT_EQ(test::read_file(dir + "/plain"), "x");
}

// ---- read_file ----

TEST_F(FileTools, ReadGivesTrimmedTextAndFailures) {
  put(dir + "/pipelines_output/run/summary.txt", "\n\n  total: 3 samples\nok  \n\n");
  auto text = read(dir + "/pipelines_output/run/summary.txt");
  EXPECT_FALSE(text.is_error);
  EXPECT_EQ(text.text, "total: 3 samples\nok");

  put(dir + "/empty", "");
  auto empty = read(dir + "/empty");
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.text, "");

  auto missing = read(dir + "/missing.txt");
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text, StartsWith("Cannot read '" + dir + "/missing.txt': head: "));
  EXPECT_THAT(missing.text, HasSubstr("No such file or directory"));

  auto directory = read(dir + "/pipelines_output");
  EXPECT_TRUE(directory.is_error);
  EXPECT_THAT(directory.text, StartsWith("Cannot read '" + dir + "/pipelines_output': "));
}

TEST_F(FileTools, ReadSizeLimitAndBinaryProbe) {
  std::string limit(2097152, 'a');
  limit.front() = 'B';
  limit.back() = 'E';
  put(dir + "/limit.txt", limit);
  auto whole = read(dir + "/limit.txt");
  EXPECT_FALSE(whole.is_error);
  EXPECT_TRUE(whole.text == limit) << whole.text.size();

  put(dir + "/over.txt", limit + "E");
  auto over = read(dir + "/over.txt");
  EXPECT_FALSE(over.is_error);
  EXPECT_EQ(over.text, "NOT READ — '" + dir +
                           "/over.txt' is too large to load into the conversation (> 2 MB). Large files are usually "
                           "raw data; view it with show_results (in the browser) or save it with download_results "
                           "instead.");

  std::string nul_in_window(9000, 'x');
  nul_in_window[8191] = '\0';
  put(dir + "/bin8191", nul_in_window);
  auto binary = read(dir + "/bin8191");
  EXPECT_FALSE(binary.is_error);
  EXPECT_EQ(binary.text, "NOT READ — '" + dir +
                             "/bin8191' looks like a binary file (contains NUL bytes). Use show_results to view it "
                             "in the browser instead of read_file.");

  std::string nul_after_window(9000, 'x');
  nul_after_window[8192] = '\0';
  put(dir + "/bin8192", nul_after_window);
  auto text = read(dir + "/bin8192");
  EXPECT_FALSE(text.is_error);
  EXPECT_TRUE(text.text == nul_after_window);
}

TEST_F(FileTools, ReadInputNeedsConsentHoweverThePathIsWritten) {
  const std::string input = dir + "/pipelines_input";
  put(input + "/s.csv", "sample,group\nA,1");
  put(dir + "/pipelines_input2/x", "not input");
  put(dir + "/pipelines_output/x", "output");
  sh("mkdir -p elsewhere && ln -s ../pipelines_input/s.csv elsewhere/link && ln -s pipelines_input alias && "
     "ln -s alias chain1 && ln -s chain1 chain2 && ln -s elsewhere/link chain3");
  const std::string relative = fs::path(dir).lexically_relative(host->home()).string() + "/pipelines_input/s.csv";
  // A process of the account whose folder and fd 3 are the input folder's and its file's.
  const auto started = host->run_as_user("cd " + q(input) + " && exec 3<s.csv && { sleep 300 </dev/null >/dev/null 2>&1 & echo $!; }");
  const std::string pid(trim_unicode_space(started.output));
  ASSERT_EQ(started.status, 0) << started.output;
  struct Stopped {
    test::TestHost* host;
    std::string pid;
    ~Stopped() { host->run_as_user("kill " + pid); }
  } stopped{host, pid};

  // Every way to the input file, each read once confirmed.
  const std::string to_the_file[] = {
      input + "/s.csv",
      dir + "//pipelines_input/s.csv",
      dir + "/./pipelines_input/./s.csv",
      dir + "/pipelines_output/../pipelines_input/s.csv",
      dir + "/elsewhere/link",
      dir + "/alias/s.csv",
      dir + "/chain2/s.csv",
      dir + "/chain3",
      dir + "/elsewhere/../chain1/../alias/./s.csv",
      relative,
      "./" + relative,
      "/proc/self/cwd/" + relative,
      "/proc/self/root" + input + "/s.csv",
      "/proc/self/root/proc/self/cwd/" + relative,
      "/proc/" + pid + "/cwd/s.csv",
      "/proc/" + pid + "/cwd/../chain2/s.csv",
      "/proc/" + pid + "/root" + dir + "/alias/s.csv",
      "/proc/" + pid + "/fd/3",
  };
  const std::string to_the_folder[] = {
      input, input + "/", dir + "/chain1", "/proc/" + pid + "/cwd",
      "",  // realpath refuses it: what cannot be resolved counts as input
  };
  for (const auto& list : {std::span<const std::string>(to_the_file), std::span<const std::string>(to_the_folder)})
    for (const auto& path : list)
      for (auto confirm : {std::optional<bool>{}, std::optional<bool>{false}}) {
        auto result = read(path, confirm);
        EXPECT_FALSE(result.is_error) << path;
        EXPECT_EQ(result.text, consent_text(path)) << path;
      }
  for (const auto& path : to_the_file) EXPECT_EQ(read(path, true).text, "sample,group\nA,1") << path;
  EXPECT_EQ(read(dir + "/pipelines_input2/x").text, "not input");
  EXPECT_EQ(read(dir + "/pipelines_output/x").text, "output");
  EXPECT_EQ(read("/proc/self/root" + dir + "/pipelines_output/x").text, "output");
  EXPECT_EQ(read("/proc/" + pid + "/cwd/../pipelines_output/x").text, "output");
}

TEST_F(FileTools, ReadInputRootFromSettings) {
  put(dir + "/data/in/s.csv", "abs");
  settings.input_dir = dir + "/data/in/";  // absolute: stands alone, trailing "/" ignored
  settings.repo_path = "/elsewhere";
  save();
  EXPECT_EQ(read(dir + "/data/in/s.csv").text, consent_text(dir + "/data/in/s.csv"));
  EXPECT_EQ(read(dir + "/data/in/s.csv", true).text, "abs");

  // An input directory of "/" switches the gate off.
  settings.input_dir = "/";
  save();
  EXPECT_EQ(read(dir + "/data/in/s.csv").text, "abs");

  // A Windows path is translated before the gate.
  settings.repo_path = "/mnt/d/ws";
  settings.input_dir = "pipelines_input";
  save();
  EXPECT_EQ(read("D:\\ws\\pipelines_input\\s.csv").text, consent_text("/mnt/d/ws/pipelines_input/s.csv"));
}

// The host's half of the gate under each shell a host's /bin/sh may be, with GNU's utilities and
// with BusyBox's: every way into the input folder (links, chains, "..", /proc/self and another
// process's /proc entries) ends the command before the read; other paths go on to it.
TEST(ConsentGate, EveryRouteIntoTheInputFolderStopsTheReadUnderEveryShell) {
  test::UtilityHosts hosts;
  const std::string ws = hosts.fixture("ws");
  const std::string input = ws + "/pipelines_input";
  ASSERT_EQ(test::run_local("cd " + quote_word(ws) +
                            " && mkdir -p pipelines_input/sub other pipelines_input2 && echo a > pipelines_input/s.csv && "
                            "echo b > other/o.txt && echo c > pipelines_input2/x && ln -s ../pipelines_input/s.csv other/link && "
                            "ln -s pipelines_input alias && ln -s alias chain1 && ln -s chain1 chain2 && "
                            "ln -s other/link chain3 && ln -s /proc/self/cwd here && ln -s " + quote_word(input) + "/sub out")
                .status,
            0);
  // A process whose folder is the input folder and whose fd 3 is its file.
  const auto started = test::run_local("cd " + quote_word(input) +
                                       " && exec 3<s.csv && { sleep 300 </dev/null >/dev/null 2>&1 & echo $!; }");
  ASSERT_EQ(started.status, 0) << started.output;
  const std::string pid(trim_unicode_space(started.output));
  struct Stopped {
    std::string pid;
    ~Stopped() { test::run_local("kill " + pid); }
  } stopped{pid};

  const std::string gated[] = {
      input + "/s.csv", "pipelines_input/s.csv", "alias/s.csv", "chain2/s.csv", "chain3", "other/link",
      "other/../alias/sub/../s.csv", "pipelines_input2/../chain1/./s.csv", "out/..", "out/../missing",
      "/proc/self/cwd/pipelines_input/s.csv", "/proc/self/root" + input + "/s.csv", "here/alias/../chain2/",
      "/proc/self/cwd/other/../chain2/s.csv", "/proc/" + pid + "/cwd/s.csv", "/proc/" + pid + "/cwd",
      "/proc/" + pid + "/cwd/../other/../alias/s.csv", "/proc/" + pid + "/root" + ws + "/chain3",
      "/proc/" + pid + "/fd/3", "/proc/self/root/proc/" + pid + "/cwd/sub/../s.csv",
  };
  const std::string passed[] = {
      "other/o.txt", "pipelines_input2/x", "/proc/self/cwd/other/o.txt", "/proc/" + pid + "/cwd/../other/o.txt",
      "here/chain2/../other/o.txt", "-", "--help", "pipelines_input2",
  };
  struct Row {
    std::string name;
    test::UtilityHosts::Host host;
    std::string shell;
  };
  const auto& gnu = hosts.hosts()[0];
  const auto alpine = hosts.busybox_only_hosts()[0];
  const Row rows[] = {
      {"dash", gnu, "/bin/sh"},
      {"bash", gnu, "/bin/bash"},
      {"mksh", gnu, "/usr/bin/mksh"},
      {"BusyBox sh", gnu, alpine.shell},
      {"dash with BusyBox's utilities first", hosts.hosts()[1], "/bin/sh"},
      {"BusyBox alone", alpine, alpine.shell},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& path : gated) {
      const auto ran = hosts.run(row.host, consent_gate(path, input) + "echo read", ws, "", row.shell);
      EXPECT_EQ(ran.exit_status, kNeedsConsent) << path << ": " << ran.output;
      EXPECT_EQ(ran.output, "") << path;
    }
    for (const auto& path : passed) {
      const auto ran = hosts.run(row.host, consent_gate(path, input) + "echo read", ws, "", row.shell);
      EXPECT_EQ(ran.exit_status, 0) << path << ": " << ran.output;
      EXPECT_EQ(ran.output, "read") << path;
    }
    // An input folder named through a link is resolved too.
    const auto through = hosts.run(row.host, consent_gate("other/link", ws + "/chain2/") + "echo read", ws, "", row.shell);
    EXPECT_EQ(through.exit_status, kNeedsConsent) << through.output;
  }
}

// ---- write then read ----

// However the host's output is cut into pieces (through a sequence, through white space at
// either end), the text escaped as it came is the one the whole output gives once cleaned.
TEST(ReadPieces, EveryCutGivesTheTextOfTheWholeOutput) {
  const std::string texts[] = {
      " \u3000\n\xC2\x85x\u00fc\u20ac\U0001d11e\xFF\xE2\x82y\xF0\x9D\x84\n\u2028 \u3000",
      std::string(8200, 'a') + std::string(1, '\0') + "tail\"\\\x01",
      "\xE3\x80",  // cut by the file's end: no white space, one replacement
      "\u3000\u3000",
      "",
  };
  for (const auto& text : texts) {
    const std::string expected = clean_content(utf8_lossy(text));
    for (std::size_t size = 1; size <= 5; ++size) {
      SCOPED_TRACE(::testing::Message() << text.substr(0, 40) << " in pieces of " << size);
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
      const auto answer = test::as_text(read_answer_of_pieces("/f", pieces, {}));
      EXPECT_FALSE(answer.is_error);
      EXPECT_TRUE(answer.text == expected) << answer.text;
    }
  }
  // A failure and standard error beside the text answer as the whole output does.
  EXPECT_EQ(read_answer_of_pieces("/f", {"x", "y"}, {1, "head: oops"}).text, "Cannot read '/f': xy\nhead: oops");
  EXPECT_EQ(read_answer_of_pieces("/f", {}, {86, ""}).text, consent_text("/f"));
}

// An answer written as it came ends truthfully when the read fails after it began: the text so
// far, then the failure, as an error; small texts, binary ones and ones that start with "{" are
// not written before their end.
TEST(ReadPieces, AnswerWrittenAsItComesEndsWithTheFailureThatStoppedIt) {
  const std::string text = std::string(300000, 'a') + "\"b";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += 65536) pieces.push_back(text.substr(at, 65536));
  auto answered = [&](const std::vector<std::string>& in, remote::StreamEnd end, bool& sent) {
    auto line = std::make_shared<test::CapturedLine>();
    auto stream = std::make_shared<mcp::AnswerStream>("r1", [line] { return line; }, nullptr);
    auto got = read_answer_of_pieces("/f", in, std::move(end), stream);
    sent = got.sent;
    stream.reset();
    return got.sent ? line->answer("r1") : test::as_text(got);
  };
  bool sent = false;
  const auto whole = answered(pieces, {}, sent);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(whole.text == text && !whole.is_error);
  const auto failed = answered(pieces, {2, "head: error reading '/f': Input/output error"}, sent);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.text == text + "\n\nCannot read '/f': head: error reading '/f': Input/output error");
  const auto silent_failure = answered(pieces, {1, ""}, sent);
  EXPECT_TRUE(silent_failure.text.ends_with("\n\nCannot read '/f': the read ended with exit status 1"));
  struct Whole {
    std::string name, text;
  };
  for (const Whole& c : {Whole{"small", std::string(200000, 'a')}, Whole{"binary", std::string(300000, '\0')},
                         Whole{"JSON", "{" + std::string(300000, ' ') + "}"}}) {
    SCOPED_TRACE(c.name);
    answered({c.text}, {}, sent);
    EXPECT_FALSE(sent);
  }
  // Where the transport writes messages whole, the answer goes whole.
  auto stream = std::make_shared<mcp::AnswerStream>(1, [] { return nullptr; }, nullptr);
  const auto got = read_answer_of_pieces("/f", pieces, {}, stream);
  EXPECT_FALSE(got.sent);
  EXPECT_TRUE(test::as_text(got).text == text);
}

// Every case written through write_file lands on the disk byte for byte; read_file answers it as
// its texts say: the text (ill-formed UTF-8 replaced), or that it is too large (the text, once
// replaced, beyond 2 MiB) or binary (a NUL in its first 8 KiB).
TEST_F(FileTools, WriteThenReadAtTheLimitsWithNulAndInvalidUtf8) {
  const std::size_t limit = 2097152;
  auto with = [](std::string text, std::size_t at, std::string_view bytes) {
    text.replace(at, bytes.size(), bytes);
    return text;
  };
  std::string invalid = text_of(1000000);
  // Ill-formed bytes alone, at the ends of the host's pieces (256 KiB) and cut by the file's end.
  for (std::size_t at : {std::size_t{10}, std::size_t{262143}, std::size_t{262144}, std::size_t{524287}})
    invalid[at] = '\xFF';
  invalid.replace(524286, 2, "\xE2\x82");
  invalid += "\xF0\x9D\x84";
  struct Case {
    std::string name, content, answer;
  };
  const std::string p = dir + "/case";
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "x", "x"},
      {"one NUL", std::string(1, '\0'), binary_text(p)},
      {"one ill-formed byte", "\xFF", "\xEF\xBF\xBD"},
      {"2 MiB of text", text_of(limit), text_of(limit)},
      {"2 MiB with a NUL in the first 8 KiB", with(text_of(limit), 8191, std::string(1, '\0')), binary_text(p)},
      {"2 MiB with a NUL past 8 KiB", with(text_of(limit), 2000000, std::string(1, '\0')),
       with(text_of(limit), 2000000, std::string(1, '\0'))},
      {"2 MiB with an ill-formed byte (3 bytes once replaced)", with(text_of(limit), 5000, "\xFF"), too_large_text(p)},
      {"1 MB with ill-formed bytes", invalid, utf8_lossy(invalid)},
      {"one byte more", text_of(limit + 1), too_large_text(p)},
      {"one byte more with a NUL", with(text_of(limit + 1), 5, std::string(1, '\0')), too_large_text(p)},
      {"one byte more with an ill-formed byte", with(text_of(limit + 1), 5, "\xC0"), too_large_text(p)},
      {"one byte more that ends in a line feed", text_of(limit) + "\n", text_of(limit)},
      {"white space around, longer than a piece", " \u3000\n" + text_of(100000) + std::string(300000, '\n') + "\u3000",
       text_of(100000)},
      {"a JSON object in front of another", R"({"a":1}{"b":2})", R"({"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = write(p, c.content);
    EXPECT_FALSE(written.is_error) << written.text;
    EXPECT_EQ(written.text, "File written: " + p);
    EXPECT_TRUE(test::read_file(p) == c.content);
    const auto read_back = read(p);
    EXPECT_FALSE(read_back.is_error);
    EXPECT_TRUE(read_back.text == c.answer) << read_back.text.size() << " " << read_back.text.substr(0, 300);
    // Written as it comes where it may be (a file of 256 KiB or more within the limit, no NUL in
    // its first 8 KiB), the same answer; a text that reaches the limit only through its
    // replacements stops there instead.
    bool streamed = false;
    const auto as_it_came = read_streamed(p, &streamed);
    const bool over_by_replacement = c.content.size() <= limit && c.answer == too_large_text(p);
    EXPECT_EQ(streamed, c.content.size() >= (256u << 10) && c.content.size() <= limit && c.answer != binary_text(p));
    EXPECT_FALSE(as_it_came.is_error);
    if (over_by_replacement)
      EXPECT_TRUE(as_it_came.text.starts_with(c.content.substr(0, 1000)) &&
                  as_it_came.text.ends_with("\n\n(The text stops here: '" + p +
                                            "' is over 2 MB once its ill-formed UTF-8 is replaced. View it with "
                                            "show_results or save it with download_results.)"))
          << as_it_came.text.substr(as_it_came.text.size() - 300);
    else
      EXPECT_TRUE(as_it_came.text == c.answer) << as_it_came.text.size() << " " << as_it_came.text.substr(0, 300);
  }
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// A path as long as the host takes (PATH_MAX 4096 with its NUL: 4095 bytes), its last name one
// byte: the temporary file beside it fits as well.
TEST_F(FileTools, WriteAndReadThePathOfTheLongestLegalLength) {
  std::string path = dir;
  const std::size_t want = 4085;
  while (path.size() + 1 + 200 + 2 < want) path += "/" + std::string(200, 'd');
  path += "/" + std::string(want - path.size() - 3, 'e') + "/f";
  ASSERT_EQ(path.size(), want);
  const auto written = write(path, "long way");
  EXPECT_FALSE(written.is_error) << written.text;
  EXPECT_EQ(written.text, "File written: " + path);
  EXPECT_EQ(test::read_file(path), "long way");
  EXPECT_EQ(read(path).text, "long way");
}

// A write whose connection is cut while its bytes cross leaves the old file, and no temporary
// file by the next write into the folder at the latest: the host's script removes its own on
// every exit it sees, and what a shell killed with its connection left goes with the next write
// once it is a minute old (aged here rather than waited for).
TEST_F(FileTools, WriteCutMidTransferLeavesNoTemporaryFile) {
  const std::string target = dir + "/cut.bin";
  put(target, "old");
  test::LatencyRelay relay;
  settings.ssh_port = relay.start(host->port(), std::chrono::milliseconds(20));
  save();
  const std::string big(256u << 20, 'x');
  std::thread writer([&] { (void)test::run_to_end(write_file(*server, WriteFileParams{target, big})); });
  const bool arriving = eventually([&] {
    for (const auto& name : temporaries(dir)) {
      std::error_code ec;
      if (fs::file_size(dir + "/" + name, ec) > 0 && !ec) return true;
    }
    return false;
  });
  relay.stop();
  writer.join();
  ASSERT_TRUE(arriving);
  EXPECT_EQ(test::read_file(target), "old");

  for (const auto& name : temporaries(dir))
    host->run_as_user("touch -d '2 minutes ago' " + q(dir + "/" + name));
  settings.ssh_port = host->port();
  save();
  EXPECT_EQ(write(dir + "/next.txt", "next").text, "File written: " + dir + "/next.txt");
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  EXPECT_EQ(test::read_file(target), "old");
}

// Where a session has no watcher of its own, a command's input passes through a shell variable:
// bytes with NULs still arrive whole.
TEST_F(FileTools, WriteWithoutASessionWatcherKeepsNuls) {
  ssh::set_session_watcher(false);
  struct Back {
    ~Back() { ssh::set_session_watcher(true); }
  } back;
  auto sshd = host->start_private_sshd();
  settings.ssh_port = sshd->port();
  save();
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  const auto written = write(dir + "/nul.bin", content);
  EXPECT_EQ(written.text, "File written: " + dir + "/nul.bin");
  EXPECT_TRUE(test::read_file(dir + "/nul.bin") == content);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// ---- at a network's distance ----

// Through a relay that holds every chunk 10 ms each way, the end marks and the listing's cut
// arrive split at other places than on loopback: every answer is still the same to the byte.
TEST_F(FileTools, ThroughADelayedLinkReadAndListAreExact) {
  // 2 MiB of lines of random lengths, the most read_file gives.
  std::mt19937 rng(41);
  std::string lines;
  while (lines.size() < 2097152) {
    lines += "line-" + std::to_string(lines.size()) + std::string(rng() % 300, static_cast<char>('a' + rng() % 26));
    lines += '\n';
  }
  lines.resize(2097152);
  lines.back() = 'E';
  put(dir + "/lines.txt", lines);
  sh("mkdir few && cd few && touch a 'b c' .d");
  make_huge_folder("many");
  const auto few = list(dir + "/few"), many = list(dir + "/many");
  ASSERT_FALSE(few.is_error || many.is_error) << few.text.substr(0, 200) << many.text.substr(0, 200);
  ASSERT_THAT(many.text, HasSubstr("more entries not shown"));

  test::LatencyRelay relay;
  settings.ssh_port = relay.start(host->port(), std::chrono::milliseconds(10));
  save();
  for (int round = 0; round < 2; ++round) {  // a new connection, then a warm one
    SCOPED_TRACE(round);
    const auto read_back = read(dir + "/lines.txt");
    EXPECT_FALSE(read_back.is_error);
    EXPECT_TRUE(read_back.text == lines) << read_back.text.size();
    EXPECT_EQ(list(dir + "/few").text, few.text);
    EXPECT_TRUE(list(dir + "/many").text == many.text);
  }
  // The answers above came through the relay: without it there is no host.
  relay.stop();
  EXPECT_FALSE(test::unreachable_error(list_files(*server, ListFilesParams{dir})).empty());
}

}  // namespace
}  // namespace brindlex
