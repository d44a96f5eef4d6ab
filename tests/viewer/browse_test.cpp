// Output browsing, index-file probes and the viewer's commands that end with their client, on a
// tree of the real SSH test host.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "http/client.hpp"
#include "core/config.hpp"
#include "base/shell_escape.hpp"
#include "mcp/raw_http.hpp"
#include "viewer_support.hpp"

namespace brindlex::test {
namespace {

using nlohmann::json;

// Each test gets a fresh fixture, so SetUp lays out a new tree and the test then starts its view
// with show(), because browse() and open() ask a running viewer. Tests that call show() again
// replace the view and keep the tree. The index-file test needs no view: it runs its probe on the
// host directly.
class ViewerBrowse : public ::testing::Test {
 protected:
  // The tree is one && chain, so a failure at any step gives a nonzero status, and the ASSERT then
  // keeps the test body from running on half a tree. The byte counts matter to later checks: a.txt
  // holds 4 bytes, x.bam 3, x.bam.bai 2 and x.bai 1.
  void SetUp() override {
    host = &TestHost::get();
    dir = host->make_remote_dir("browse");
    config = host->config(AuthKind::Key);
    // out/ is the root; out2 is a sibling whose name starts like the root's.
    auto r = host->run_as_user(
        "cd " + quote_word(dir) +
        " && mkdir -p out/sub out/emptydir out2 && printf inner > out/sub/inner.txt && printf aaaa > out/a.txt"
        " && printf h > out/.hidden && printf t > \"$(printf 'out/tab\\tname.txt')\" && printf q > \"out/o'brien.txt\""
        " && printf l > \"$(printf 'out/line\\nfeed.txt')\" && ln -s nowhere out/dangling && ln -s ../out2 out/escape"
        " && ln -s sub out/inlink && ln -s ../out2/secret.txt out/outfile && printf s > out2/secret.txt"
        " && printf bam > out/x.bam && printf i > out/x.bai && printf ii > out/x.bam.bai && printf 12 > 'out/sp ace.txt'");
    ASSERT_EQ(r.status, 0) << r.output;
    // Kept without a trailing slash: the tests build paths as root + "/name" and compare them with
    // the answers as text.
    root = dir + "/out";
  }
  // The query comes with its own "?" and already encoded. Refusals are answered with status 200
  // too and carry an "error" key, so the status check holds for them as well. ordered_json keeps
  // the keys as they were sent, which the comparisons of dump() text rely on.
  nlohmann::ordered_json browse(const std::string& query) {
    auto r = http.get("/api/browse" + query);
    EXPECT_EQ(r.status, 200) << query;
    return nlohmann::ordered_json::parse(r.body);
  }
  // Unlike browse(), this takes a plain path and encodes it here. The result is a sorted json, so
  // its dump() shows the keys by name and not in the order sent.
  json open(const std::string& path) {
    auto r = http.get("/api/browse-open?path=" + form_urlencode(path));
    EXPECT_EQ(r.status, 200) << path;
    return json::parse(r.body);
  }
  // Folders get a trailing "/", so one string tells name and kind. The result is sorted here, so a
  // check through names() says nothing about the order of the answer; listed() keeps that order.
  static std::vector<std::string> names(const nlohmann::ordered_json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>() + (e["is_dir"] ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the temporary home outlives the config and the
  // client declared after it.
  TempHome home;
  TestHost* host = nullptr;
  std::string dir, root;
  AppConfig config;
  ViewerClient http;
};

TEST_F(ViewerBrowse, ListingsStayInsideTheRootAsTheHostResolvesIt) {
  // The root is given with a trailing slash, and the answer must show it without one: what counts
  // is the folder as the host resolves it, not the text passed in.
  show({.config = config, .browse_root = root + "/"});
  auto top = browse("");
  EXPECT_EQ(top["enabled"], true);
  EXPECT_EQ(top["root"], root);
  EXPECT_EQ(top["cwd"], root);
  EXPECT_TRUE(top["parent"].is_null());
  EXPECT_FALSE(top.contains("error"));
  // Hidden and dangling entries are left out; names with a tab or a line feed stay whole; links
  // to folders are folders (and listed, even one that leads out).
  EXPECT_THAT(names(top), ::testing::ElementsAre("a.txt", "emptydir/", "escape/", "inlink/", "line\nfeed.txt",
                                                 "o'brien.txt", "outfile", "sp ace.txt", "sub/", "tab\tname.txt",
                                                 "x.bai", "x.bam", "x.bam.bai"));
  // A path is the listed folder plus the name, even for links: escape/ is shown as root/escape and
  // not as the out2 folder it leads to.
  for (const auto& e : top["entries"]) EXPECT_EQ(e["path"], root + "/" + e["name"].get<std::string>());
  for (const auto& e : top["entries"])
    if (e["name"] == "a.txt") EXPECT_EQ(e["size"], 4);
  const std::string listing_keys = top.dump().substr(0, 40);
  EXPECT_THAT(listing_keys, ::testing::StartsWith(R"({"enabled":true,"root":)"));

  struct Case {
    std::string dir;
    std::string cwd;                    // empty: refused as outside
    std::optional<std::string> parent;  // of an allowed listing
    std::vector<std::string> entries;
  };
  const std::string o = root;
  // The path is judged after links and ".." are resolved: sub/.. is the root itself and so has no
  // parent, and inlink answers as sub. A file is its own cwd with no entries. An empty dir is
  // refused, though leaving dir out opens the start folder, and a missing folder gets the same
  // message as one outside.
  const Case cases[] = {
      {o + "/sub", o + "/sub", o, {"inner.txt"}},
      {o + "/sub/..", o, std::nullopt, names(top)},
      {o + "/inlink", o + "/sub", o, {"inner.txt"}},
      {o + "/emptydir", o + "/emptydir", o, {}},
      {o + "/a.txt", o + "/a.txt", o, {}},
      {o + "/escape", "", {}, {}},
      {dir + "/out2", "", {}, {}},
      {"", "", {}, {}},
      {o + "/missing", "", {}, {}},
      {"out", "", {}, {}},  // relative: against the login directory
  };
  for (const auto& c : cases) {
    auto l = browse("?dir=" + form_urlencode(c.dir));
    // A refused listing falls back to the root as cwd, with no entries and no parent, so nothing
    // of the folder asked for appears in it.
    if (c.cwd.empty()) {
      EXPECT_EQ(l.value("error", ""), "Path is outside the allowed output directory") << c.dir;
      EXPECT_EQ(l["cwd"], root) << c.dir;
      EXPECT_TRUE(l["entries"].empty()) << c.dir;
      EXPECT_TRUE(l["parent"].is_null()) << c.dir;
    } else {
      EXPECT_FALSE(l.contains("error")) << c.dir << " " << l.dump();
      EXPECT_EQ(l["cwd"], c.cwd) << c.dir;
      EXPECT_EQ(l["parent"], c.parent ? nlohmann::ordered_json(*c.parent) : nlohmann::ordered_json(nullptr)) << c.dir;
      EXPECT_EQ(names(l), c.entries) << c.dir;
    }
  }
  // A repeated parameter is a bad request; neither value is picked over the other.
  EXPECT_EQ(http.get("/api/browse?dir=a&dir=b").status, 400);
  // No command line can name a folder with a line break (the listing shows such names).
  for (const char* name : {"/line\nfeed", "/cr\rname"}) {
    // Neither folder exists on the host, yet the message is not the "outside" one that a missing
    // path gets above: the check of the name takes precedence.
    auto l = browse("?dir=" + form_urlencode(root + name));
    EXPECT_EQ(l.value("error", ""), "Cannot open a folder whose name holds a line feed, carriage return or NUL character")
        << l.dump();
    EXPECT_EQ(l["cwd"], root);
    EXPECT_TRUE(l["entries"].empty());
  }

  // The first listing opens the start folder when one is given.
  show({.config = config, .browse_root = root, .initial_dir = root + "/sub"});
  EXPECT_EQ(browse("")["cwd"], root + "/sub");
  // No root: browsing is off.
  show({.config = config});
  // With browsing off the answer still holds the usual keys, with empty values and a null parent,
  // and has no "error"; opening a file does give an error, even for one that exists.
  EXPECT_EQ(browse("").dump(), R"({"enabled":false,"root":"","cwd":"","parent":null,"entries":[]})");
  EXPECT_EQ(open(root + "/a.txt").dump(), R"({"error":"Browsing is not enabled"})");
  // A root that does not resolve.
  show({.config = config, .browse_root = dir + "/none"});
  EXPECT_EQ(browse("")["error"], "Could not resolve the output directory");
}

// The listing as the shell's "*" gives it, one entry at a time: what the one-pass listing must
// equal, entry for entry and in the same order.
std::vector<std::string> glob_listing(const AppConfig& config, const std::string& dir) {
  // The -e test follows links, so it drops dangling and looping ones, and also the bare "*" that
  // an empty folder leaves unexpanded. The -d test follows links too, but stat does not, so a link
  // to a file is sized as the link. For a path that is a file, cd fails and no records come out,
  // which matches the viewer's empty listing.
  const std::string command =
      "p=$(realpath -e -- " + quote_word(dir) +
      ") && cd -- \"$p\" 2>/dev/null && for f in *; do [ -e \"$f\" ] || continue; if [ -d \"$f\" ]; then printf 'd\\t0\\t%s\\0' "
      "\"$f\"; else printf 'f\\t%s\\t%s\\0' \"$(stat -c%s -- \"$f\")\" \"$f\"; fi; done";
  auto out = run_to_end(remote::run_in_shell(config, command, false));
  EXPECT_TRUE(out.has_value());
  std::vector<std::string> entries;
  // The view points into out's string, so out must live until the loop ends; the entries are
  // copies. A failed command leaves the view empty and the list with it, after the EXPECT above
  // has recorded the failure.
  std::string_view rest = out ? std::string_view(out->output) : std::string_view();
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    std::string rec(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first two tabs separate fields, so a name may hold tabs itself: "f, tab, 1, tab, x,
    // tab, y" has its tabs at 1 and 3 and becomes the name "x, tab, y" with "|f|1" after it.
    const size_t t1 = rec.find('\t'), t2 = rec.find('\t', t1 + 1);
    entries.push_back(rec.substr(t2 + 1) + "|" + rec.substr(0, t1) + "|" + rec.substr(t1 + 1, t2 - t1 - 1));
  }
  return entries;
}

// Writes the viewer's entries in the same name|kind|size form as glob_listing, in the order of the
// answer, so that the two can be compared directly.
std::vector<std::string> listed(const nlohmann::ordered_json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"])
    out.push_back(e["name"].get<std::string>() + (e["is_dir"] ? "|d|" : "|f|") + std::to_string(e["size"].get<std::uint64_t>()));
  return out;
}

TEST_F(ViewerBrowse, OnePassListingEqualsTheShellsEntryByEntry) {
  auto r = host->run_as_user(
      "cd " + quote_word(root) +
      " && mkdir kinds && cd kinds && printf 1 > 'B upper' && printf 22 > a && printf 333 > -dash && printf 4 > \"$(printf 'x\\ty')\""
      " && printf 5 > 'caf\xc3\xa9' && mkfifo pipe && ln -s a link-to-file && ln -s ../sub link-to-dir && ln -s l2 l1"
      " && ln -s l1 l2 && mkdir 'empty dir' .hidden-dir && printf 6 > ' lead' && printf 7 > 'trail '");
  ASSERT_EQ(r.status, 0) << r.output;
  show({.config = config, .browse_root = root});
  // The set includes a folder reached through a link, an empty one, one with a blank in its name
  // and a plain file, for which both sides must give no entries.
  for (const std::string& d : {root, root + "/kinds", root + "/sub", root + "/emptydir", root + "/inlink",
                              root + "/kinds/empty dir", root + "/a.txt"}) {
    auto l = browse("?dir=" + form_urlencode(d));
    EXPECT_FALSE(l.contains("error")) << d << " " << l.dump();
    EXPECT_FALSE(l.contains("omitted")) << d;
    // The shell's listing keeps a name with a line feed whole too (NUL-separated here).
    EXPECT_EQ(listed(l), glob_listing(config, d)) << d;
  }
  // Links to files are sized as links (as stat gives them), links to folders are folders, a
  // loop of links is left out like a dangling link.
  auto kinds = listed(browse("?dir=" + form_urlencode(root + "/kinds")));
  // link-to-file has size 1 because its target text is "a", though the file a holds 2 bytes.
  // link-to-dir counts as a folder and so has size 0, whatever the length of its target.
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"link-to-file|f|1", "link-to-dir|d|0", "pipe|f|0", "empty dir|d|0"}));
  for (const auto& k : kinds) EXPECT_FALSE(k.starts_with("l1|") || k.starts_with("l2|") || k.starts_with(".")) << k;
}

// A folder larger than one answer comes in pages of the bound, folders ahead of files, each
// page saying how many entries it leaves out.
TEST_F(ViewerBrowse, ALargeFolderComesInPagesWithItsFoldersFirst) {
  // Makes n00001 to n02003 and zdir, 2,004 entries in all, every file empty but n02002 with 3
  // bytes. By name zdir would come last, so finding it first shows that folders lead across the
  // whole folder and not just within a page.
  auto r = host->run_as_user("mkdir " + quote_word(root + "/many") + " && cd " + quote_word(root + "/many") +
                             " && seq -f 'n%05g' 2003 | xargs touch && printf 123 > n02002 && mkdir zdir");
  ASSERT_EQ(r.status, 0) << r.output;
  show({.config = config, .browse_root = root});
  const std::string many = "?dir=" + form_urlencode(root + "/many");
  auto first = browse(many);
  ASSERT_EQ(first["entries"].size(), 2000u) << first.dump().substr(0, 300);
  std::vector<std::string> want = {"zdir|d|0"};
  // The folder takes one of the 2,000 places, so the first page ends at n01999 and 2,004 - 2,000 =
  // 4 entries are left out.
  for (int i = 1; i <= 1999; ++i) want.push_back(fmt::format("n{:05}|f|0", i));
  EXPECT_EQ(listed(first), want);
  EXPECT_EQ(first["page"], 0);
  EXPECT_EQ(first["pages"], 2);
  EXPECT_EQ(first["omitted"], 4);
  // The page's keys come after the entries.
  EXPECT_TRUE(first.dump().ends_with(R"(}],"page":0,"pages":2,"omitted":4})")) << first.dump().substr(first.dump().size() - 80);
  EXPECT_EQ(browse(many + "&page=0").dump(), first.dump());

  auto second = browse(many + "&page=1");
  EXPECT_THAT(listed(second), ::testing::ElementsAre("n02000|f|0", "n02001|f|0", "n02002|f|3", "n02003|f|0"));
  EXPECT_EQ(second["page"], 1);
  EXPECT_EQ(second["pages"], 2);
  // "omitted" counts whatever is not on this page, before it as well as after: here the 2,000 of
  // the first page. A page past the end is no error; it is empty and omits all 2,004.
  EXPECT_EQ(second["omitted"], 2000);
  EXPECT_EQ(second["cwd"], root + "/many");
  auto past = browse(many + "&page=7");
  EXPECT_TRUE(past["entries"].empty());
  EXPECT_EQ(past["omitted"], 2004);
  // A folder that fits one answer has no page keys, whatever it holds.
  auto small = browse("?dir=" + form_urlencode(root + "/sub"));
  EXPECT_FALSE(small.contains("page") || small.contains("pages") || small.contains("omitted")) << small.dump();

  // The last value fits in 64 bits, but multiplied by the page size of 2,000 it would be about
  // 2e20, which does not. It must be refused like the malformed ones.
  for (const char* bad : {"&page=x", "&page=-1", "&page=", "&page=1&page=2", "&page=99999999999999999"})
    EXPECT_EQ(http.get("/api/browse" + many + bad).status, 400) << bad;
}

// A listing whose client goes away ends its command on the host: its find is caught running
// (and held there), the request's connection is closed, and the find is gone.
TEST_F(ViewerBrowse, AListingWhoseClientGoesAwayEndsItsFindOnTheHost) {
  const std::string big = root + "/big";
  auto r = host->run_as_user("mkdir " + quote_word(big) + " && cd " + quote_word(big) +
                             " && seq -f 'f%06g' 60000 | xargs touch");
  ASSERT_EQ(r.status, 0) << r.output;
  show({.config = config, .browse_root = root});
  // pkill and pgrep -f match this against whole command lines, so the folder's path ties it to
  // this test's find, and -u narrows it to the host's user. They run through run_local, so the
  // test host's processes have to be visible on this machine.
  const std::string find_pattern = quote_word("find " + big + " -mindepth");
  const std::string user = quote_word(host->user());
  bool caught = false;
  // The find may finish before pkill sees it, so the request is made up to ten times, each on its
  // own connection.
  for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
    RawConnection conn(viewer_port(), std::chrono::milliseconds(60'000));
    // Sent raw and left unanswered, so that the test can look for the find while the request is
    // pending and then drop the connection; a plain http.get would wait for the whole answer.
    conn.write("GET /api/browse?dir=" + form_urlencode(big) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(viewer_port()) + "\r\nCookie: " + ViewerClient::cookie() + "\r\n\r\n");
    // pkill exits with 0 only when it signalled a process. There is no pause between tries, since
    // the find lives only briefly.
    for (int i = 0; i < 300 && !caught; ++i)
      caught = run_local("pkill -STOP -u " + user + " -f -- " + find_pattern).status == 0;
    if (!caught) {
      EXPECT_EQ(conn.read_response().status, 200u);  // it ended before it was seen; again
      continue;
    }
    // The find is stopped at this point and cannot run to its own end, so if it disappears below,
    // that is because the command was ended and not because the listing was done.
    conn.close();
  }
  ASSERT_TRUE(caught) << "the listing's find was never seen running";
  bool gone = false;
  // Waits up to 600 times 50 ms, about 30 seconds, and leaves as soon as pgrep finds no match.
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = run_local("pgrep -u " + user + " -f -- " + find_pattern).status != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << run_local("pgrep -a -u " + user + " -f -- " + find_pattern).output;
}

TEST_F(ViewerBrowse, OpeningRegistersTheFileAndItsIndexFiles) {
  show({.config = config, .browse_root = root});
  // Seeds the cache with two keys for x.bam, one of them prefixed, and one for another name.
  // Opening x.bam must drop both of its own, so that no earlier count is shown for the file just
  // opened, and leave "other" alone.
  viewer::current_view()->row_counts.with([](viewer::RowCountCache& c) {
    c["x.bam"] = 5;
    c["__ds_method__x.bam"] = 1;
    c["other"] = 7;
  });
  auto bam = http.get("/api/browse-open?path=" + form_urlencode(root + "/x.bam"));
  EXPECT_EQ(bam.body, R"({"filename":"x.bam","mime":"application/octet-stream","remote":true,"size":3})");
  EXPECT_EQ(viewer::current_view()->row_counts.get(), (viewer::RowCountCache{{"other", 7}}));
  // The data file is listed; its index files are only served by name.
  EXPECT_EQ(http.get("/api/files").body, R"([{"name":"x.bam","mime":"application/octet-stream","size":3,"remote":true}])");
  EXPECT_EQ(http.get("/file/x.bam").body, "bam");
  // Neither index was opened by itself: opening x.bam registered both, the one named x.bam.bai and
  // the one named x.bai.
  EXPECT_EQ(http.get("/file/x.bam.bai").body, "ii");
  EXPECT_EQ(http.get("/file/x.bai").body, "i");

  struct Case {
    std::string path, error, name, body;
  };
  // As with listings, the resolved path decides: inlink/inner.txt stays inside, while outfile and
  // escape/secret.txt lead to out2. That folder's path begins with the root's text, so a bare
  // prefix comparison would let it through. A path with nothing there is "Not a file" here, not
  // "outside" as in a listing.
  const Case cases[] = {
      {root + "/o'brien.txt", "", "o'brien.txt", "q"},
      {root + "/tab\tname.txt", "", "tab\tname.txt", "t"},
      {root + "/line\nfeed.txt", "Cannot open a file whose name holds a line feed, carriage return or NUL character", "", ""},
      {root + "/inlink/inner.txt", "", "inner.txt", "inner"},
      {root + "/escape/secret.txt", "Path is outside the allowed output directory", "", ""},
      {root + "/outfile", "Path is outside the allowed output directory", "", ""},
      {dir + "/out2/secret.txt", "Path is outside the allowed output directory", "", ""},
      {root + "/sub", "Not a file", "", ""},
      {root + "/nothing", "Not a file", "", ""},
      {root + "/dangling", "Not a file", "", ""},
  };
  for (const auto& c : cases) {
    auto answer = open(c.path);
    if (!c.error.empty()) {
      // Compares the whole body, so a refusal must hold the error and nothing else, such as a
      // filename.
      EXPECT_EQ(answer.dump(), (json{{"error", c.error}}.dump())) << c.path;
      continue;
    }
    EXPECT_EQ(answer.value("filename", ""), c.name) << c.path << " " << answer.dump();
    // Files are served by their last path component, encoded for the URL, not by the path they
    // were opened with.
    EXPECT_EQ(http.get("/file/" + form_urlencode(c.name)).body, c.body) << c.path;
  }
  EXPECT_EQ(http.get("/api/browse-open").body, R"({"error":"Missing path"})");
  EXPECT_EQ(http.get("/api/browse-open?path=a&path=b").status, 400);
}

TEST_F(ViewerBrowse, IndexFilesAreFoundBesideTheDataFileInOneProbe) {
  // o'k.bam and v.vcf.gz are not made, only their indexes: the probe looks for the index files and
  // does not need the data file to exist.
  auto r = host->run_as_user("cd " + quote_word(dir) +
                             " && printf 12345 > s1.bai && printf 1 > s1.bam && mkdir s2.bam.bai && printf 1 > s2.bam"
                             " && printf abc > \"o'k.bam.bai\" && printf x > v.vcf.gz.tbi && printf yy > v.vcf.csi");
  ASSERT_EQ(r.status, 0) << r.output;
  // Gives "name=size" for each index found, in the order found, and adds the path only when it is
  // not directly in dir, so a wrong folder shows up in the comparison.
  auto find = [&](const std::string& path, const std::string& ext) {
    std::vector<std::string> out;
    for (const auto& i : run_to_end(viewer::find_sidecar_indexes(dir + "/" + path, ext, config)))
      out.push_back(i.name + "=" + std::to_string(i.size) + (i.remote_path == dir + "/" + i.name ? "" : " at " + i.remote_path));
    return out;
  };
  EXPECT_THAT(find("s1.bam", "bam"), ::testing::ElementsAre("s1.bai=5"));
  EXPECT_THAT(find("s2.bam", "bam"), ::testing::ElementsAre());  // a directory is no index
  EXPECT_THAT(find("o'k.bam", "bam"), ::testing::ElementsAre("o'k.bam.bai=3"));
  EXPECT_THAT(find("v.vcf.gz", "gz"), ::testing::ElementsAre("v.vcf.gz.tbi=1", "v.vcf.csi=2"));
  EXPECT_THAT(find("s1.bam", "BAM"), ::testing::ElementsAre());
  r = host->run_as_user("cd " + quote_word(dir) + " && printf 1 > s1.bam.bai");
  // By name s1.bai would come first; s1.bam.bai leads because the order is that of the candidates,
  // with the full file name before the one whose extension is replaced.
  EXPECT_THAT(find("s1.bam", "bam"), ::testing::ElementsAre("s1.bam.bai=1", "s1.bai=5"));
  // A copy, so the fixture's config stays usable. A host that cannot be reached gives an empty
  // list, the same as finding no index, and not an error.
  AppConfig unreachable = config;
  unreachable.ssh_port = 1;
  EXPECT_TRUE(run_to_end(viewer::find_sidecar_indexes(dir + "/s1.bam", "bam", unreachable)).empty());
}

TEST(SidecarPieces, CandidatesAndOutputLines) {
  using viewer::sidecar_candidates;
  // For each index suffix the full name comes first, then the name with its last extension
  // replaced. Only that last part goes: v.vcf.gz gives v.vcf.tbi and not v.tbi.
  EXPECT_THAT(sidecar_candidates("/out/s1.bam", "bam"),
              ::testing::ElementsAre("/out/s1.bam.bai", "/out/s1.bai", "/out/s1.bam.csi", "/out/s1.csi"));
  EXPECT_THAT(sidecar_candidates("/out/v.vcf.gz", "vcf.gz"),
              ::testing::ElementsAre("/out/v.vcf.gz.tbi", "/out/v.vcf.tbi", "/out/v.vcf.gz.csi", "/out/v.vcf.csi"));
  // No "." in the name: only candidates named after the file, in its own folder.
  EXPECT_THAT(sidecar_candidates("/out.d/bam", "bam"), ::testing::ElementsAre("/out.d/bam.bai", "/out.d/bam.csi"));
  for (const char* ext : {"bed", "vcf", "csv", "BAM", ""}) EXPECT_TRUE(sidecar_candidates("/x/y", ext).empty());
  // A size that is no number keeps its line with size 0, while a plus sign, blanks and a carriage
  // return around a number are accepted. Lines with no tab, no path or no file name after the last
  // slash are dropped, so three of the six remain.
  auto found = viewer::parse_sidecar_output("/o/a.bai\tabc\n/o/b.csi\t+12\r\nno tab\n\t5\n/o/\t3\n/o/c.tbi\t 7 \n");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "a.bai");
  EXPECT_EQ(found[0].size, 0u);
  EXPECT_EQ(found[1].size, 12u);
  EXPECT_EQ(found[2].remote_path, "/o/c.tbi");
  EXPECT_EQ(found[2].size, 7u);
}

// A command whose client has already gone never reaches the host.
TEST(ViewerRemote, ACommandWhoseClientHasGoneNeverStarts) {
  auto& host = TestHost::get();
  TempHome home;
  const AppConfig config = host.config(AuthKind::Key);
  const std::string ran = host.make_remote_dir("gone-first") + "/ran";
  http::Request request;
  request.client_gone = std::make_shared<http::ClientGone>(nullptr);
  // Fired before the command is asked for, so the request must remember that its client is gone; a
  // signal seen only by those already waiting would be missed.
  request.client_gone->fire();
  auto out = run_to_end(viewer::run_while_wanted(config, "touch " + quote_word(ran), request));
  EXPECT_FALSE(out.has_value());
  // And one whose client stays has its answer.
  http::Request kept;
  kept.client_gone = std::make_shared<http::ClientGone>(nullptr);
  auto answered = run_to_end(viewer::run_while_wanted(config, "echo ran; exit 4", kept));
  ASSERT_TRUE(answered.has_value()) << answered.error();
  // The output comes without echo's line feed, and exit status 4 is part of a normal answer: only
  // a command that could not be run or was given up has no value.
  EXPECT_EQ(*answered, (RemoteOutput{"ran", 4}));
  // The file's absence is the proof that touch did not run. It is checked last, after a whole
  // second command has finished, so a late touch would have had time to leave its file.
  EXPECT_NE(host.run_as_user("test -e " + quote_word(ran)).status, 0) << "the given-up command ran";
}

}  // namespace
}  // namespace brindlex::test
