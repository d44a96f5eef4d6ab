#include "plugins/data_source.hpp"
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/remote.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "tools/utility_hosts.hpp"

namespace brindlex {
namespace {

using json = nlohmann::json;

DataSource source(std::string type, std::string row_count, std::string rows) {
  DataSource s;
  s.type = std::move(type);
  s.row_count = std::move(row_count);
  s.rows = std::move(rows);
  return s;
}

TEST(DataCommands, FillingAndQuoting) {
  DataSource plain = source("shell", "wc -l < {file}", "sed -n '{start},{end}p' {file} {file}");
  EXPECT_EQ(*build_data_cmd(plain, plain.rows, "/w/o'brien/a.vcf", 101, 150),
            R"(sed -n '101,150p' '/w/o'\''brien/a.vcf' '/w/o'\''brien/a.vcf')");
  // Text inserted for {file} is not protected from the later replacements.
  EXPECT_EQ(*build_data_cmd(plain, "cat {file}", "/d/{end}.txt", 1, 7), "cat '/d/7.txt'");
  // A relative path is never read as an option.
  EXPECT_EQ(*build_data_cmd(plain, "cat {file}", "-n.txt", 1, 7), "cat './-n.txt'");

  DataSource docker = source("docker", "", "head -n {end} {file}");
  docker.image = "quay.io/biocontainers/bcftools:1.17--h3cc50cf_1";
  EXPECT_EQ(*build_data_cmd(docker, docker.rows, "/w/o'brien/a$b.vcf", 1, 100),
            R"x(RP="$(readlink -f -- '/w/o'\''brien/a$b.vcf' 2>/dev/null || printf %s '/w/o'\''brien/a$b.vcf')"; )x"
            R"x(docker run --rm -v "$RP:/data/a\$b.vcf:ro" 'quay.io/biocontainers/bcftools:1.17--h3cc50cf_1' )x"
            R"x(sh -c "head -n 100 '/data/a\$b.vcf'" 2>/dev/null)x");
  // The image is one plain reference word, never shell text.
  for (const std::string bad : {"", "-v", "img;rm -rf ~", "img $(id)", "a'b", ".hidden"}) {
    docker.image = bad;
    auto cmd = build_data_cmd(docker, docker.rows, "/w/a.vcf", 1, 2);
    ASSERT_FALSE(cmd.has_value()) << bad;
    EXPECT_EQ(cmd.error(), "Invalid image reference in the data source: '" + bad + "'");
  }
  EXPECT_TRUE(valid_image_reference("alpine"));
  EXPECT_TRUE(valid_image_reference("registry:5000/a_b/c.d@sha256:00ff"));
}

TEST(DataCommands, OutputReading) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(read_rows("a\tb\n\n\tc\n"), (Rows{{"a", "b"}, {"", "c"}}));
  EXPECT_EQ(read_rows("\tx"), (Rows{{"x"}}));
  EXPECT_EQ(read_rows("a\r\nb"), (Rows{{"a"}, {"b"}}));
  EXPECT_EQ(read_rows("a\n   \nb\t\t"), (Rows{{"a"}, {"   "}, {"b"}}));
  EXPECT_EQ(read_rows(""), Rows{});

  EXPECT_EQ(read_count(" 42\n"), 42u);
  EXPECT_EQ(read_count("+42"), 42u);
  EXPECT_EQ(read_count("007"), 7u);
  EXPECT_EQ(read_count("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"-1", "", "1,000", "42 rows", "4 2", "0x10", "18446744073709551616", "+"})
    EXPECT_FALSE(read_count(bad).has_value()) << bad;

  json answer = json::object();
  std::vector<std::string> headers;
  read_metadata("bam_style", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:500\n@SQ\tSN:chrM\tLN:x\n@SQ\tLN:5\n", answer, headers);
  EXPECT_EQ(answer, json::parse(R"({"header":"@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:500\n@SQ\tSN:chrM\tLN:x\n@SQ\tLN:5",
                                    "refs":[{"length":500,"name":"chr1"},{"length":0,"name":"chrM"}]})"));
  json vcf = json::object();
  read_metadata("vcf_style", "##a\n##b\n#CHROM\tPOS\n", vcf, headers);
  EXPECT_EQ(vcf, json::parse(R"({"meta":"##a\n##b"})"));
  EXPECT_EQ(headers, (std::vector<std::string>{"CHROM", "POS"}));
}

TEST(DataCommands, ExtensionsWindowsAndPluginChoice) {
  EXPECT_EQ(data_extension("Sample.VCF"), "vcf");
  EXPECT_EQ(data_extension("calls.vcf.gz"), "gz");
  EXPECT_EQ(data_extension("Makefile"), "makefile");
  EXPECT_EQ(data_extension("run.old/notes"), "old/notes");
  EXPECT_EQ(data_extension("x."), "");

  auto w = page_window({2, 50});
  EXPECT_EQ(w.start, 101u);
  EXPECT_EQ(w.end, 150u);
  w = page_window({0, 0});
  EXPECT_EQ(w.start, 1u);
  EXPECT_EQ(w.end, 0u);

  auto plugin = [](std::vector<std::string> exts, std::optional<DataSource> ds) {
    PluginManifest m;
    m.name = "p";
    m.extensions = std::move(exts);
    m.data_source = std::move(ds);
    return m;
  };
  std::vector<PluginManifest> plugins{plugin({"bed"}, std::nullopt), plugin({"BED"}, source("x", "", "upper")),
                                      plugin({"vcf", "bed"}, source("x", "", "second"))};
  EXPECT_EQ(find_data_source(plugins, "bed")->rows, "second");
  EXPECT_FALSE(find_data_source(plugins, "gz").has_value());
}

// The built-in pages as hosts with GNU's and with BusyBox's utilities give them, under a UTF-8
// locale: a byte that is not UTF-8 is read as a byte, in the header and in the rows alike (it
// arrives as U+FFFD), and no part's complaint turns up as a row.
TEST(DataOnUtilityHosts, BuiltInPagesReadBytesAndKeepErrorsOutOfTheRows) {
  test::UtilityHosts hosts;
  const std::string dir = hosts.fixture("data");
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  put("latin1.vcf", "##fileformat=VCFv4.2\n##source=caf\xe9\n#CHROM\tPOS\tNOTE\nchr1\t10\tgen\xe9\nchr1\t20\t.\n");
  put("latin1.bed", "track name=caf\xe9\nchr1\t1\t2\tgen\xe9\nchr2\t3\t4\tok\n");
  put("latin1.txt", "caf\xe9\nplain\nlast");
  struct Case {
    std::string name;
    DataQuery query;
    json answer;
  };
  const Case cases[] = {
      {"latin1.vcf", {0, 100}, json::parse(R"({"col_headers":["CHROM","POS","NOTE"],
         "meta":"##fileformat=VCFv4.2\n##source=caf\ufffd","page":0,"page_size":100,"total":2,
         "rows":[["chr1","10","gen\ufffd"],["chr1","20","."]]})")},
      {"latin1.vcf", {1, 1}, json::parse(R"({"page":1,"page_size":1,"total":2,"rows":[["chr1","20","."]]})")},
      {"latin1.bed", {0, 1}, json::parse(R"({"col_headers":["chrom","chromStart","chromEnd","name"],"page":0,
         "page_size":1,"total":2,"rows":[["chr1","1","2","gen\ufffd"]]})")},
      {"latin1.txt", {0, 2}, json::parse(R"({"page":0,"page_size":2,"total":3,"rows":[["caf\ufffd"],["plain"]]})")},
  };
  for (const auto& host : hosts.hosts()) {
    DataRunner run = [&](std::string command) -> boost::asio::awaitable<Result<RemoteOutput>> {
      co_return hosts.run(host, command, dir);
    };
    std::map<std::string, std::uint64_t> counts;
    RowCountStore store{[&](std::string key) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
                          auto it = counts.find(key);
                          co_return it == counts.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
                        },
                        [&](std::string key, std::uint64_t value) -> boost::asio::awaitable<void> {
                          counts[key] = value;
                          co_return;
                        }};
    auto ask = [&](const std::string& name, DataQuery query) {
      return test::run_to_end(answer_data(name, dir + "/" + name, std::nullopt, query, run, store));
    };
    for (const auto& c : cases)
      EXPECT_EQ(ask(c.name, c.query), c.answer) << host.name << " " << c.name << " page " << c.query.page;
    // A file that cannot be read: its message is the error, and no page comes with it.
    const json missing = ask("gone.vcf", {});
    ASSERT_TRUE(missing.contains("error")) << host.name << " " << missing;
    EXPECT_NE(missing["error"].get<std::string>().find("No such file"), std::string::npos) << host.name << missing;
    EXPECT_FALSE(missing.contains("rows")) << host.name;
  }
}

// Each part's output is its own: what the other parts write to standard error is dropped, what
// the last part writes there is its failure message and never its rows. The stamp is read on
// either host and follows a change of the modification time within the same second.
TEST(DataOnUtilityHosts, CommandPartsKeepEachPartsStreamsApart) {
  test::UtilityHosts hosts;
  const std::string dir = hosts.fixture("parts");
  std::ofstream(dir + "/f.txt") << "x\n";
  for (const auto& host : hosts.hosts()) {
    SCOPED_TRACE(host.name);
    const auto run = [&](CommandParts& parts, const std::string& last) {
      const RemoteOutput out = hosts.run(host, parts.command(last), dir);
      parts.read(out.output);
      return out.exit_status;
    };
    CommandParts parts(dir + "/f.txt");
    const std::size_t noisy = parts.add("echo said; echo complained >&2; (exit 3)");
    EXPECT_EQ(run(parts, "echo row1; echo warned >&2; echo row2"), 0);
    ASSERT_TRUE(parts.part(noisy));
    EXPECT_EQ(parts.part(noisy)->output, "said");
    EXPECT_EQ(parts.part(noisy)->status, 3);
    EXPECT_EQ(parts.last(), "row1\nrow2");
    EXPECT_EQ(read_rows(parts.last()).size(), 2u);

    EXPECT_EQ(run(parts, "echo quiet"), 0);
    EXPECT_EQ(parts.last(), "quiet");
    EXPECT_EQ(parts.failure(), "quiet");
    EXPECT_EQ(run(parts, "echo partial; echo 'it broke' >&2; exit 4"), 4);
    EXPECT_EQ(parts.last(), "partial");
    EXPECT_EQ(parts.failure(), "partial\nit broke");
    EXPECT_EQ(run(parts, "echo 'only this' >&2; false"), 1);
    EXPECT_EQ(parts.last(), "");
    EXPECT_EQ(parts.failure(), "only this");

    const auto stamp_at = [&](const std::string& when) {
      test::run_local("touch -m -d " + when + " " + quote_word(dir + "/f.txt"));
      CommandParts stamped(dir + "/f.txt");
      run(stamped, ":");
      return stamped.stamp();
    };
    const std::string before = stamp_at("@1700000000.100000000");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(stamp_at("@1700000000.100000000"), before);
    EXPECT_NE(stamp_at("@1700000000.900000000"), before);
    CommandParts none(dir + "/none.txt");
    run(none, ":");
    EXPECT_EQ(none.stamp(), "");
  }
}

// The data answers against the real test host: commands run as the viewer runs them (a login
// bash over the cached SSH session), every command line recorded.
class DataOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &test::TestHost::get();
    settings = host->config(test::AuthKind::Key);
    dir = host->make_remote_dir("o'brien data");
  }

  void sh(const std::string& command) {
    auto r = host->run_as_user("cd " + quote_word(dir) + " && " + command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }
  void put(const std::string& name, const std::string& content) {
    sh("printf %s " + quote_command(content) + " > " + quote_word(name));
  }

  DataRunner runner() {
    return [this](std::string command) -> boost::asio::awaitable<Result<RemoteOutput>> {
      {
        std::lock_guard lock(mutex);
        log.push_back(command);
      }
      auto out = co_await remote::run_in_shell(settings, std::move(command), true);
      if (!out) co_return fail(std::move(out.error().text));
      co_return std::move(*out);
    };
  }
  RowCountStore store() {
    return RowCountStore{
        [this](std::string key) -> boost::asio::awaitable<std::optional<std::uint64_t>> {
          std::lock_guard lock(mutex);
          auto it = cache.find(key);
          co_return it == cache.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
        },
        [this](std::string key, std::uint64_t value) -> boost::asio::awaitable<void> {
          std::lock_guard lock(mutex);
          cache[key] = value;
          co_return;
        },
        [this](std::string key) -> boost::asio::awaitable<void> {
          std::lock_guard lock(mutex);
          cache.erase(key);
          co_return;
        },
        [this](std::string name) -> boost::asio::awaitable<std::optional<FileMemo>> {
          std::lock_guard lock(mutex);
          auto it = memos.find(name);
          co_return it == memos.end() ? std::nullopt : std::optional<FileMemo>(it->second);
        },
        [this](std::string name, FileMemo memo) -> boost::asio::awaitable<void> {
          std::lock_guard lock(mutex);
          memos[name] = std::move(memo);
          co_return;
        }};
  }
  json ask(const std::string& name, std::optional<DataSource> ds, DataQuery query = {}) {
    return test::run_to_end(answer_data(name, dir + "/" + name, std::move(ds), query, runner(), store()));
  }
  std::size_t logged(const std::string& command) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), command));
  }
  // Commands that hold `part` (several parts go out as one command).
  std::size_t logged_with(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& c) { return c.find(part) != std::string::npos; }));
  }
  std::string last_logged() {
    std::lock_guard lock(mutex);
    return log.empty() ? std::string() : log.back();
  }

  test::TempHome home;
  test::TestHost* host = nullptr;
  AppConfig settings;
  std::string dir;
  std::mutex mutex;
  std::vector<std::string> log;
  std::map<std::string, std::uint64_t> cache;
  std::map<std::string, FileMemo> memos;
};

TEST_F(DataOnHost, BuiltInVcfPages) {
  put("calls.vcf",
      "##fileformat=VCFv4.2\n##source=test\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
      "chr1\t10\t.\tA\tG\t50\tPASS\t.\tGT\t0/1\nchr1\t20\t.\tC\tT\t60\tPASS\t.\tGT\t1/1\nchr2\t5\t.\tG\tA\t70\tPASS\t.\tGT\t0/0\n");
  EXPECT_EQ(ask("calls.vcf", std::nullopt, {0, 2}),
            json::parse(R"({"col_headers":["CHROM","POS","ID","REF","ALT","QUAL","FILTER","INFO","FORMAT","S1"],
              "meta":"##fileformat=VCFv4.2\n##source=test","page":0,"page_size":2,"total":3,
              "rows":[["chr1","10",".","A","G","50","PASS",".","GT","0/1"],["chr1","20",".","C","T","60","PASS",".","GT","1/1"]]})"));
  EXPECT_EQ(ask("calls.vcf", std::nullopt, {1, 2}),
            json::parse(R"({"page":1,"page_size":2,"total":3,"rows":[["chr2","5",".","G","A","70","PASS",".","GT","0/0"]]})"));
  // The total and the header were read once, in the one command of page 0; the rows stop at
  // the page's last line; the path reached every command as one quoted word.
  const std::string file = single_quoted(dir + "/calls.vcf");
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(logged_with("grep -c -v '^#' " + file), 1u);
  EXPECT_EQ(logged_with("grep '^#' " + file), 1u);
  EXPECT_EQ(logged_with("grep -v '^#' " + file + " | LC_ALL=C sed -n '3,4p;4q'"), 1u);
  EXPECT_NE(file.find(R"('\'')"), std::string::npos);
}

TEST_F(DataOnHost, BuiltInBedGffAndText) {
  put("three.bed", "track name=x\nbrowser position chr1\n#c\nchr1\t10\t20\nchr2\t5\t9\n");
  EXPECT_EQ(ask("three.bed", std::nullopt),
            json::parse(R"({"col_headers":["chrom","chromStart","chromEnd"],"page":0,"page_size":100,
              "rows":[["chr1","10","20"],["chr2","5","9"]],"total":2})"));
  put("wide.bed", "chr1\t1\t2\tn\t0\t+\t1\t2\t0,0,0\t1\t1,\t0,\tx\ty\tz\n");
  EXPECT_EQ(ask("wide.bed", std::nullopt)["col_headers"].size(), 12u);
  put("empty.bed", "track only\n");
  auto empty = ask("empty.bed", std::nullopt);
  EXPECT_EQ(empty["col_headers"], json::array({"chrom"}));
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["rows"], json::array());

  put("genes.gff3", "##gff-version 3\n#note\nchr1\tsrc\tgene\t1\t9\t.\t+\t.\tID=g1\ntrack\tis\tdata\n");
  EXPECT_EQ(ask("genes.gff3", std::nullopt),
            json::parse(R"({"col_headers":["seqid","source","type","start","end","score","strand","phase","attributes"],
              "meta":"##gff-version 3\n#note","page":0,"page_size":100,"total":2,
              "rows":[["chr1","src","gene","1","9",".","+",".","ID=g1"],["track","is","data"]]})"));

  // The last line counts also without a line feed; commas are no separators.
  put("table.csv", "a,b\nc,d\ne,f");
  EXPECT_EQ(ask("table.csv", std::nullopt),
            json::parse(R"({"page":0,"page_size":100,"rows":[["a,b"],["c,d"],["e,f"]],"total":3})"));
  put("blank.txt", "");
  EXPECT_EQ(ask("blank.txt", std::nullopt)["total"], 0);
  EXPECT_EQ(cache.at("blank.txt"), 0u);

  // A page larger than the cap is cut to 10,000 rows.
  auto big = ask("table.csv", std::nullopt, {1, 50'000});
  EXPECT_EQ(big["page_size"], 10'000);
  EXPECT_EQ(logged_with("sed -n '10001,20000p;20000q' " + single_quoted(dir + "/table.csv")), 1u);
  // A window that ends before it starts shows its first line, and stops there.
  EXPECT_EQ(ask("table.csv", std::nullopt, {0, 0})["rows"], json::parse(R"([["a,b"]])"));
  EXPECT_EQ(logged_with("sed -n '1,0p;1q' " + single_quoted(dir + "/table.csv")), 1u);

  auto missing = ask("gone.txt", std::nullopt);
  ASSERT_TRUE(missing.contains("error")) << missing;
  EXPECT_NE(missing["error"].get<std::string>().find("No such file"), std::string::npos) << missing;
}

// A page reads the file only up to its last line: here the "file" never ends (a pipe fed by an
// endless writer), a page of it still comes back, and the writer learns at once that nobody
// reads any more (else it would only end at its time limit, and write nothing).
TEST_F(DataOnHost, APageStopsReadingAtItsLastLine) {
  for (const std::string name : {"endless.txt", "endless.vcf"}) {
    // The writer lets go of this command's output before it waits for a reader.
    sh("mkfifo " + name + " && (timeout 60 sh -c 'echo \"##x\"; yes chr1; echo $? > " + name +
       ".ended' </dev/null >/dev/null 2>&1 >" + name + " &)");
    cache[name] = 1'000'000;  // counted before: only the page is read
    memos[name] = FileMemo{};
    auto page = ask(name, std::nullopt, {2, 3});
    ASSERT_TRUE(page.contains("rows")) << page;
    EXPECT_EQ(page["rows"], json::parse(R"([["chr1"],["chr1"],["chr1"]])")) << name;
    EXPECT_EQ(page["total"], 1'000'000) << name;
    std::string ended;
    for (int i = 0; i < 600 && ended.empty(); ++i) {
      ended = host->run_as_user("cat " + quote_word(dir + "/" + name + ".ended") + " 2>/dev/null").output;
      if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ended, "141\n") << name;  // yes ended by SIGPIPE
  }
}

// The total and what page 0 adds are read once while the file stays as it was, and again once
// it changed; for the built-in paging and for a plugin's data source alike.
TEST_F(DataOnHost, TotalsAndHeadersAreKeptUntilTheFileChanges) {
  put("v.vcf", "##a\n#CHROM\tPOS\nchr1\t1\nchr1\t2\n");
  put("t.tsv", "x\ny\n");
  DataSource plugin = source("shell", "grep -c '' {file}", "sed -n '{start},{end}p' {file}");
  plugin.metadata = "head -n 1 {file}";
  const std::string vcf = single_quoted(dir + "/v.vcf"), tsv = single_quoted(dir + "/t.tsv");
  struct Side {
    std::string name;
    std::optional<DataSource> source;
    std::string count, head;  // commands (or parts of one) that read the whole file
  };
  const Side sides[] = {{"v.vcf", std::nullopt, "grep -c -v '^#' " + vcf, "grep '^#' " + vcf},
                        {"t.tsv", plugin, "grep -c '' " + tsv, "head -n 1 " + tsv}};
  for (const auto& side : sides) {
    const json first = ask(side.name, side.source);
    const std::size_t counted = logged_with(side.count), headed = logged_with(side.head);
    EXPECT_EQ(ask(side.name, side.source), first) << side.name;
    EXPECT_EQ(ask(side.name, side.source, {1, 1})["total"], 2) << side.name;
    EXPECT_EQ(logged_with(side.count), counted) << side.name;
    EXPECT_EQ(logged_with(side.head), headed) << side.name;
  }
  EXPECT_EQ(ask("v.vcf", std::nullopt)["meta"], "##a");
  EXPECT_EQ(ask("t.tsv", plugin)["meta"], "x");

  // Changed: a later page sees the new total, page 0 the new header too.
  put("v.vcf", "##b\n#CHROM\tPOS\tID\nchr1\t1\t.\nchr1\t2\t.\nchr2\t3\t.\n");
  put("t.tsv", "z\ny\nw\n");
  EXPECT_EQ(ask("v.vcf", std::nullopt, {1, 2})["total"], 3);
  EXPECT_EQ(ask("v.vcf", std::nullopt), json::parse(R"({"col_headers":["CHROM","POS","ID"],"meta":"##b","page":0,
    "page_size":100,"rows":[["chr1","1","."],["chr1","2","."],["chr2","3","."]],"total":3})"));
  EXPECT_EQ(ask("t.tsv", plugin), json::parse(R"({"meta":"z","page":0,"page_size":100,"rows":[["z"],["y"],["w"]],
    "total":3})"));
  EXPECT_EQ(cache.at("v.vcf"), 3u);
  EXPECT_EQ(cache.at("t.tsv"), 3u);
}

TEST_F(DataOnHost, FailingFirstCandidateFallsBackToTheSecond) {
  put("t.tsv", "a\t1\nb\t2\nc\t3\n");
  DataSource broken = source("shell", "no-such-tool-xyz count {file}", "no-such-tool-xyz rows {file}");
  DataSource working = source("shell", "grep -c '' {file}", "sed -n '{start},{end}p' {file}");
  working.col_headers = {"name", "n"};
  working.metadata = "head -c 0 {file}; echo made by test";
  DataSource never = source("shell", "", "echo never");
  working.fallback = {never};  // a fallback's own fallbacks are never tried
  broken.fallback = {working};

  auto first = ask("t.tsv", broken, {0, 2});
  EXPECT_EQ(first, json::parse(R"({"col_headers":["name","n"],"meta":"made by test","page":0,"page_size":2,
    "rows":[["a","1"],["b","2"]],"total":3})"));
  auto second = ask("t.tsv", broken, {1, 2});
  EXPECT_EQ(second, json::parse(R"({"col_headers":["name","n"],"page":1,"page_size":2,"rows":[["c","3"]],"total":3})"));

  const std::string file = single_quoted(dir + "/t.tsv");
  EXPECT_EQ(logged("no-such-tool-xyz count " + file), 1u);
  // The working test once, then the count once for the total; the second page ran only its rows.
  EXPECT_EQ(logged("grep -c '' " + file), 2u);
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(cache.at(method_key("t.tsv")), 1u);

  // None works: the error, nothing stored.
  put("u.tsv", "x\n");
  broken.fallback = {};
  EXPECT_EQ(ask("u.tsv", broken),
            json::parse(R"({"error":"No working data source found. Check that required tools are installed on the server."})"));
  EXPECT_FALSE(cache.contains(method_key("u.tsv")));
  // A stored index beyond the list.
  cache[method_key("u.tsv")] = 5;
  EXPECT_TRUE(ask("u.tsv", working).contains("error"));

  // Non-zero exits: rows only with allow_nonzero_exit; the total then is 0 and not stored.
  DataSource lenient = source("shell", "echo 42; exit 1", "printf 'r\\n'; exit 2");
  lenient.allow_nonzero_exit = true;
  EXPECT_EQ(ask("v.tsv", lenient), json::parse(R"({"page":0,"page_size":100,"rows":[["r"]],"total":0})"));
  EXPECT_FALSE(cache.contains("v.tsv"));
  DataSource strict = source("shell", "", "echo ' bad things '; exit 2");
  EXPECT_EQ(ask("w.tsv", strict), json::parse(R"({"error":"bad things"})"));
}

TEST_F(DataOnHost, DockerSourceOnTheRealEngine) {
  put("a$b.tsv", "x\t1\ny\t2\nz\t3");
  DataSource ds = source("docker", "grep -c '' {file}", "sed -n '{start},{end}p' {file}");
  ds.image = "alpine";
  ds.metadata = "head -n 1 {file}";
  auto answer = ask("a$b.tsv", ds, {0, 2});
  EXPECT_EQ(answer, json::parse(R"({"meta":"x\t1","page":0,"page_size":2,"rows":[["x","1"],["y","2"]],"total":3})"));
  // Each command went through docker run with the file mounted read-only.
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(log.empty());
    for (const auto& command : log)
      EXPECT_NE(command.find(R"(docker run --rm -v "$RP:/data/a\$b.tsv:ro" 'alpine')"), std::string::npos);
  }

  // The mount is read-only: a command that writes to the file fails and changes nothing.
  DataSource writer = source("docker", "", "echo gone > {file}");
  writer.image = "alpine";
  auto refused = test::run_to_end(answer_data("a$b.tsv", dir + "/a$b.tsv", writer, {}, runner(), store()));
  EXPECT_TRUE(refused.contains("error")) << refused;
  auto content = host->run_as_user("cat " + quote_word(dir + "/a$b.tsv"));
  EXPECT_EQ(content.output, "x\t1\ny\t2\nz\t3");
}

}  // namespace
}  // namespace brindlex
