// The folder listing's command texts run under sh on this machine, with GNU's tools first on
// PATH and with BusyBox's: every form the host may be given lists a folder of awkward names the
// same, entry for entry, page for page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_host.hpp"
#include "viewer/browse.hpp"

namespace brindlex::test {
namespace {

namespace fs = std::filesystem;
using viewer::ListedEntry;
using viewer::ListingForm;

enum class Kind { File, Dir, Link, Fifo };
struct Made {
  std::string name;
  Kind kind;
  std::string content;  // a file's bytes, a link's target
  bool listed = true;   // hidden ones and links that lead nowhere are not
  bool is_dir = false;  // as listed: links followed
};

const std::vector<Made>& fixture_entries() {
  static const std::vector<Made> made = {
      {"a", Kind::File, "22"},
      {"B upper", Kind::File, "1"},
      {" lead", Kind::File, "7777"},
      {"trail ", Kind::File, "88"},  // read drops a trailing blank from ls's line
      {"x\ty", Kind::File, "333"},
      {"line\nfeed", Kind::File, "lf"},
      {"caf\xc3\xa9", Kind::File, "55555"},
      {"bad\xff", Kind::File, "4444"},  // not UTF-8
      {"*", Kind::File, "star"},
      {"-dash", Kind::File, "---"},
      {"!", Kind::File, "!!"},
      {"(", Kind::File, "("},
      {"it's", Kind::File, "quote"},
      {"\"dq\"", Kind::File, "dq"},
      {"back\\slash", Kind::File, "\\"},
      {"%s%d\\0", Kind::File, "fmt"},
      {"a -> b", Kind::File, "arrow"},
      {"big", Kind::File, std::string(70000, 'b')},
      {"empty", Kind::File, ""},
      {"d ir", Kind::Dir, "", true, true},
      {"new\nline dir", Kind::Dir, "", true, true},
      {"Zdir", Kind::Dir, "", true, true},
      {".hidden", Kind::File, "h", false},
      {".hidden dir", Kind::Dir, "", false},
      {"link", Kind::Link, "a"},                  // sized as the link: its target's length
      {"nl-target", Kind::Link, "line\nfeed"},    // its ls line breaks in two
      {"dl", Kind::Link, "d ir", true, true},
      {"dangling", Kind::Link, "nowhere", false},
      {"l1", Kind::Link, "l2", false},
      {"l2", Kind::Link, "l1", false},
      {"pipe", Kind::Fifo, ""},
  };
  return made;
}

// What a listing must give for the fixture: folders first, each kind by name as bytes.
std::vector<ListedEntry> expected_entries() {
  std::vector<ListedEntry> out;
  for (const auto& m : fixture_entries()) {
    if (!m.listed) continue;
    const std::uint64_t size = m.is_dir ? 0 : m.content.size();
    out.push_back({m.name, m.is_dir, size});
  }
  std::ranges::sort(out, [](const ListedEntry& a, const ListedEntry& b) {
    return a.is_dir != b.is_dir ? a.is_dir : a.name < b.name;
  });
  return out;
}

class ListingCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/brindlex-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top = pattern;
    folder = top / "awkward";
    fs::create_directories(folder);
    for (const auto& m : fixture_entries()) {
      const fs::path path = folder / m.name;
      switch (m.kind) {
        case Kind::File: std::ofstream(path, std::ios::binary) << m.content; break;
        case Kind::Dir: fs::create_directory(path); break;
        case Kind::Link: fs::create_symlink(m.content, path); break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
      }
    }
    std::ofstream(folder / "d ir" / "inner.txt") << "inner";
    // BusyBox first on PATH for the tools a host may lack GNU's options in; and once more as a
    // host of BusyBox alone: its ls (no -q, columns of its own), its realpath (no -e) and its sh.
    const std::string busybox = "/usr/bin/busybox";
    ASSERT_TRUE(fs::exists(busybox)) << "BusyBox is needed at " << busybox;
    for (const char* bin : {"busybox", "busybox-all"}) {
      fs::create_directories(top / bin);
      for (const char* tool : {"head", "find", "stat", "xargs", "sort", "sed", "grep"})
        fs::create_symlink(busybox, top / bin / tool);
    }
    for (const char* tool : {"ls", "realpath", "sh"}) fs::create_symlink(busybox, top / "busybox-all" / tool);
    // A locale that sorts unlike bytes ("a" < "B upper"), made here, where the machine has the
    // sources; C.UTF-8 (which sorts as bytes) where it has not.
    fs::create_directories(top / "locale");
    if (run_local("localedef -i en_US -f UTF-8 " + quote_word((top / "locale" / "en_US.UTF-8").string()) +
                  " >/dev/null 2>&1").status == 0)
      locale = "LOCPATH=" + quote_word((top / "locale").string()) + " LC_ALL=en_US.UTF-8";
  }
  static void TearDownTestSuite() { fs::remove_all(top); }

  // The command under the sh of PATH with `bin` first on it (none: the machine's own), in that
  // locale; standard error joins the output, so that anything written there spoils the records.
  static std::string run(const std::string& command, const std::string& bin) {
    const std::string path = bin.empty() ? "$PATH" : quote_word((top / bin).string()) + ":$PATH";
    auto r = run_local("cd / && export " + locale + " PATH=" + path + " && sh -c " + quote_command(command) + " 2>&1");
    return r.output;
  }
  static ListingForm probe(const std::string& bin) { return viewer::read_listing_probe(run(viewer::listing_probe_command(), bin)); }

  struct Setup {
    std::string bin;
    ListingForm form;
  };
  // Every form on every PATH where it is meant to run, and what the probe picks for each PATH.
  static std::vector<Setup> setups() {
    std::vector<Setup> out = {{"", ListingForm::Gnu}, {"", ListingForm::Posix}, {"busybox", ListingForm::Posix},
                              {"busybox-all", ListingForm::Posix}};
    for (const char* bin : {"", "busybox", "busybox-all"}) out.push_back({bin, probe(bin)});
    return out;
  }
  static std::string describe(const Setup& s) {
    return (s.form == ListingForm::Gnu ? "gnu" : "posix") + std::string(" on ") + (s.bin.empty() ? "GNU" : s.bin);
  }

  static inline fs::path top, folder;
  static inline std::string locale = "LC_ALL=C.UTF-8";
};

TEST_F(ListingCommand, TheProbeFindsWhatThePathHolds) {
  EXPECT_EQ(probe(""), ListingForm::Gnu);
  EXPECT_EQ(probe("busybox"), ListingForm::Posix);
  EXPECT_EQ(probe("busybox-all"), ListingForm::Posix);
  // That host's shell is BusyBox's too.
  EXPECT_EQ(run("readlink /proc/$$/exe", "busybox-all"), "/usr/bin/busybox\n");
}

TEST_F(ListingCommand, EveryFormListsAwkwardNamesAlike) {
  const auto expected = expected_entries();
  for (const auto& s : setups()) {
    const auto l = viewer::read_listing(run(viewer::listing_command(folder.string(), s.form, 0, 2000), s.bin), 0, 2000);
    EXPECT_EQ(l.cwd, folder.string()) << describe(s);
    EXPECT_EQ(l.entries, expected) << describe(s);
    EXPECT_EQ(l.total, expected.size()) << describe(s);

    // A folder named through a link, a file, a missing path, an empty folder.
    const auto linked = viewer::read_listing(run(viewer::listing_command((folder / "dl").string(), s.form, 0, 2000), s.bin), 0, 2000);
    EXPECT_EQ(linked.cwd, (folder / "d ir").string()) << describe(s);
    EXPECT_THAT(linked.entries, ::testing::ElementsAre(ListedEntry{"inner.txt", false, 5})) << describe(s);
    EXPECT_EQ(linked.total, 1u) << describe(s);
    // A file resolves on every host: the path walk needs no GNU realpath.
    const auto file = viewer::read_listing(run(viewer::listing_command((folder / "a").string(), s.form, 0, 2000), s.bin), 0, 2000);
    EXPECT_EQ(file.cwd, (folder / "a").string()) << describe(s);
    EXPECT_TRUE(file.entries.empty()) << describe(s);
    EXPECT_EQ(file.total, 0u) << describe(s);
    const auto missing = viewer::read_listing(run(viewer::listing_command((folder / "none").string(), s.form, 0, 2000), s.bin), 0, 2000);
    EXPECT_EQ(missing.cwd, "") << describe(s);
    const auto empty = viewer::read_listing(run(viewer::listing_command((folder / "Zdir").string(), s.form, 0, 2000), s.bin), 0, 2000);
    EXPECT_EQ(empty.cwd, (folder / "Zdir").string()) << describe(s);
    EXPECT_TRUE(empty.entries.empty()) << describe(s);
  }
}

// Small pages cut the folder into the same slices in every form: folders first, nothing lost or
// listed twice, the whole count on every page.
TEST_F(ListingCommand, PagesCutTheFolderAlikeInEveryForm) {
  const auto expected = expected_entries();
  for (const std::uint64_t size : {1u, 3u, 7u}) {
    for (const auto& s : setups()) {
      std::vector<ListedEntry> joined;
      for (std::uint64_t first = 0; first < expected.size() + size; first += size) {
        const auto l =
            viewer::read_listing(run(viewer::listing_command(folder.string(), s.form, first, size), s.bin), first, size);
        EXPECT_EQ(l.total, expected.size()) << describe(s) << " from " << first;
        const std::uint64_t want = first >= expected.size() ? 0 : std::min(size, expected.size() - first);
        EXPECT_EQ(l.entries.size(), want) << describe(s) << " from " << first;
        joined.insert(joined.end(), l.entries.begin(), l.entries.end());
      }
      EXPECT_EQ(joined, expected) << describe(s) << " in pages of " << size;
    }
  }
}

// What the listing sent before the host's find stream was read here: sed, sort and sed on the
// host, the slice and the count picked there.
std::string sorted_on_host_command(const std::string& dir, std::uint64_t first, std::uint64_t count) {
  return "LC_ALL=C; export LC_ALL; p=$(realpath -e -- " + quote_word(dir) +
         " 2>/dev/null); [ -n \"$p\" ] && printf 'ROOT\\t%s\\0' \"$p\" && { find \"$p\" -mindepth 1 -maxdepth 1 ! -name "
         "'.*' -printf '%Y/%s/%f\\0' 2>/dev/null | sed -z -e '/^[LN?]\\//d' -e 's|^[^d]/|f/|' 2>/dev/null | sort -z "
         "-t/ -k1,1 -k3 2>/dev/null | sed -z -n -e '" +
         std::to_string(first + 1) + "," + std::to_string(first + count) + "p' -e '$=' 2>/dev/null\n}";
}

// Folders of 0, 1, 2,000, 2,001 and 100,000 entries (names with blanks and line feeds, a few
// folders among them) in pages of the viewer's 2,000: each form gives every page as the host's
// sort did, and the pages joined are the whole folder once.
TEST_F(ListingCommand, LargeFoldersComePageForPageAsTheHostSortedThem) {
  for (const int size : {0, 1, 2000, 2001, 100000}) {
    const fs::path many = top / ("many-" + std::to_string(size));
    fs::create_directories(many);
    for (int i = 0; i < size; ++i) {
      const std::string name = i % 997 == 5 ? "line\nfeed " + std::to_string(i) : "n " + std::to_string(size - i);
      if (i % 1000 == 7) fs::create_directory(many / name);
      else std::ofstream(many / name) << std::string(static_cast<std::size_t>(i % 3), 'x');
    }
    // Every page and one past the end; of the largest folder its first, its last and the one past it.
    const std::uint64_t pages = std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(size) + 1999) / 2000) + 1;
    std::vector<std::uint64_t> asked;
    for (std::uint64_t page = 0; page < pages; ++page)
      if (pages < 10 || page == 0 || page + 2 >= pages) asked.push_back(page);
    for (const auto& s : std::vector<Setup>{{"", ListingForm::Gnu}, {"busybox-all", ListingForm::Posix}}) {
      std::vector<ListedEntry> joined;
      for (const std::uint64_t page : asked) {
        const std::uint64_t first = page * 2000;
        const auto before = viewer::read_listing(run(sorted_on_host_command(many.string(), first, 2000), ""), first, 2000);
        const auto now = viewer::read_listing(run(viewer::listing_command(many.string(), s.form, first, 2000), s.bin), first, 2000);
        EXPECT_EQ(now.cwd, many.string()) << describe(s) << " " << size;
        EXPECT_TRUE(now.entries == before.entries) << describe(s) << " " << size << " page " << page;
        EXPECT_EQ(now.total, static_cast<std::uint64_t>(size)) << describe(s) << " page " << page;
        EXPECT_EQ(before.total, now.total);
        joined.insert(joined.end(), now.entries.begin(), now.entries.end());
      }
      if (pages < 10) EXPECT_EQ(joined.size(), static_cast<std::size_t>(size)) << describe(s);
      EXPECT_TRUE(std::ranges::is_sorted(joined, [](const ListedEntry& a, const ListedEntry& b) {
        return a.is_dir != b.is_dir ? a.is_dir : a.name < b.name;
      })) << describe(s);
    }
  }
}

TEST(ListingOutput, RecordsAreReadInAnyOrderAndStrayOnesAreSkipped) {
  using namespace std::string_literals;
  // The host's slice with its count: taken as it is, in order.
  const auto l = viewer::read_listing("ROOT\t/r/o o\0f/12/b\0d/4096/z\0f/x/bad size\0q/1/kind\0f/3\0f/3/\0d/0/a\0"s
                                      "7\n"s, 0, 2000);
  EXPECT_EQ(l.cwd, "/r/o o");
  EXPECT_THAT(l.entries, ::testing::ElementsAre(ListedEntry{"a", true, 0}, ListedEntry{"z", true, 0},
                                                ListedEntry{"b", false, 12}, ListedEntry{"bad size", false, 0}));
  EXPECT_EQ(l.total, 7u);
  // The whole folder as find's kinds: a link, a fifo, a socket and a device are files; a link
  // that leads nowhere (N), in a loop (L) or unreadable (?) is left out and not counted; the
  // slice is cut here.
  const std::string found = "ROOT\t/r\0l/5/link\0N/7/dangling\0d/4096/dir\0p/0/fifo\0L/2/loop\0s/0/sock\0"s
                            "?/0/odd\0c/0/dev\0f/9/a\0d/0/B\0"s;
  const auto whole = viewer::read_listing(found, 0, 2000);
  EXPECT_THAT(whole.entries, ::testing::ElementsAre(ListedEntry{"B", true, 0}, ListedEntry{"dir", true, 0},
                                                    ListedEntry{"a", false, 9}, ListedEntry{"dev", false, 0},
                                                    ListedEntry{"fifo", false, 0}, ListedEntry{"link", false, 5},
                                                    ListedEntry{"sock", false, 0}));
  EXPECT_EQ(whole.total, 7u);
  const auto middle = viewer::read_listing(found, 2, 3);
  EXPECT_THAT(middle.entries, ::testing::ElementsAre(ListedEntry{"a", false, 9}, ListedEntry{"dev", false, 0},
                                                     ListedEntry{"fifo", false, 0}));
  EXPECT_EQ(middle.total, 7u);
  EXPECT_TRUE(viewer::read_listing(found, 7, 3).entries.empty());
  EXPECT_EQ(viewer::read_listing(found, 70, 3).total, 7u);
  // Anything before the folder's own record (a message the host printed) is no listing.
  EXPECT_EQ(viewer::read_listing("oops\0ROOT\t/r\0f/1/a\0"s, 0, 2000).cwd, "");
  EXPECT_TRUE(viewer::read_listing("oops\0ROOT\t/r\0f/1/a\0"s, 0, 2000).entries.empty());
  EXPECT_EQ(viewer::read_listing("", 0, 2000).cwd, "");
}

}  // namespace
}  // namespace brindlex::test
