#include "plugins/installer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "core/github_url.hpp"
#include "support/http_stub.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"

namespace brindlex {
namespace {

namespace fs = std::filesystem;
using test::StubRequest;
using test::StubResponse;

// A registry and GitHub's raw-file endpoint on one stand-in: "/api/plugins" and "/raw/...".
class Installer : public ::testing::Test {
 protected:
  // The address override lives outside the fixture, so TearDown has to undo it; otherwise later
  // tests would keep asking for files at a stub that is gone.
  void SetUp() override {
    set_github_bases_for_testing("", stub.base_url() + "/raw");
    // A path with no registered answer gets a 404. Tests rely on this for missing files, such as a
    // style that was never published, instead of registering each failure.
    stub.set_handler([this](const StubRequest& r) {
      // Holds off answer() during the lookup; the response is copied out before the lock is
      // released.
      std::lock_guard lock(mutex);
      auto it = answers.find(r.path());
      return it == answers.end() ? StubResponse::text(404, "404: Not Found") : it->second;
    });
  }
  void TearDown() override { set_github_bases_for_testing("", ""); }

  // Registering the same path again replaces the earlier answer, which is how one test serves
  // several manifests or versions in turn.
  void answer(const std::string& path, StubResponse response) {
    std::lock_guard lock(mutex);
    answers[path] = std::move(response);
  }
  void registry(const std::string& body) { answer("/api/plugins", StubResponse::json(200, body)); }
  // A plugin folder at github.com/o/r/tree/main/plugins/{folder}.
  void raw(const std::string& folder, const std::string& file, std::string body) {
    answer("/raw/o/r/main/plugins/" + folder + "/" + file, StubResponse::text(200, std::move(body)));
  }
  // Name and folder are separate because the registry name need not match the folder. Both are
  // spliced in without JSON escaping, so pass text that contains no quotes or backslashes.
  static std::string entry(const std::string& name, const std::string& folder) {
    return R"({"name":")" + name + R"(","github_url":"https://github.com/o/r/tree/main/plugins/)" + folder + R"("})";
  }

  // The extra slash after the base address is deliberate: the handler matches "/api/plugins"
  // exactly, so an install works only if the slash is not doubled in the request.
  Result<InstallResult> install(const std::string& name) {
    return test::run_to_end(install_one(name, stub.base_url() + "/", dir));
  }
  // Paths come back in request order and still percent-encoded, so tests can check both the
  // download sequence and the encoding.
  std::vector<std::string> raw_paths() {
    std::vector<std::string> out;
    for (const auto& r : stub.requests())
      if (r.path().starts_with("/raw/")) out.push_back(r.path());
    return out;
  }
  // Nothing but the given names lies in the plugins folder (no staging leftovers).
  void expect_entries(std::vector<std::string> names) {
    std::vector<std::string> found;
    // With an error code, a folder that cannot be opened gives an empty listing instead of an
    // exception, and the comparison below then reports the difference.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) found.push_back(e.path().filename().string());
    // Directory order is unspecified, so both sides are sorted before comparing.
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }

  test::HttpStub stub;
  test::TempHome home;
  // Must stay declared after home, whose path it uses. The folder is not created here, so a test
  // can tell from its absence that a refused install wrote nothing.
  fs::path dir = home.path() / "plugins" / "nested";
  std::mutex mutex;
  std::map<std::string, StubResponse> answers;
};

// The number 3 among the extensions is there to be dropped: the expected list is "vcf" and
// "vcf.gz". The odd spacing and final newline show that the manifest is stored byte for byte, not
// written out again from parsed values.
const std::string kVcfManifest =
    "{\n  \"name\": \"vcf-viewer\",\n  \"version\": \"1.0.0\",\n  \"extensions\": [\"vcf\", 3, \"vcf.gz\"],\n"
    "  \"entry\": \"main.js\",\n  \"style\": \"style.css\"\n}\n";

TEST_F(Installer, WritesManifestEntryAndStyle) {
  registry("[" + entry("vcf-viewer", "vcf") + "]");
  raw("vcf", "manifest.json", kVcfManifest);
  raw("vcf", "main.js", "window.BrindlexPlugin = {render() {}};\n");
  raw("vcf", "style.css", ".v { color: red }\n");

  auto result = install("vcf-viewer");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (InstallResult{"vcf-viewer", "1.0.0", {"vcf", "vcf.gz"}, (dir / "vcf-viewer").string()}));
  EXPECT_EQ(test::read_file(dir / "vcf-viewer" / "manifest.json"), kVcfManifest);
  EXPECT_EQ(test::read_file(dir / "vcf-viewer" / "main.js"), "window.BrindlexPlugin = {render() {}};\n");
  EXPECT_EQ(test::read_file(dir / "vcf-viewer" / "style.css"), ".v { color: red }\n");
  expect_entries({"vcf-viewer"});
  // The manifest has to come first because it names the other two files.
  EXPECT_EQ(raw_paths(), (std::vector<std::string>{"/raw/o/r/main/plugins/vcf/manifest.json",
                                                   "/raw/o/r/main/plugins/vcf/main.js",
                                                   "/raw/o/r/main/plugins/vcf/style.css"}));
  // Plain GETs: no credentials.
  for (const auto& r : stub.requests()) EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  EXPECT_EQ(install_result_json(*result).dump(),
            R"({"name":"vcf-viewer","version":"1.0.0","extensions":["vcf","vcf.gz"],"location":")" +
                (dir / "vcf-viewer").string() + R"("})");
}

TEST_F(Installer, DefaultsAndAddressForms) {
  // Not an object: every default; repository top on branch "main".
  registry(R"([{"name":"a","github_url":"https://github.com/o/r"},)"
           R"({"name":"b","github_url":"https://github.com/o/r/tree/dev/"},)"
           R"({"name":"c","github_url":"https://github.com/o/r/tree/main/plugins/c"},)"
           R"({"name":"c","github_url":"https://github.com/o/r/tree/main/plugins/other"}])");
  // Valid JSON, but with no fields to read: the name falls back to the registry's "a", the version
  // to "?", the extensions to none and the script to index.js.
  answer("/raw/o/r/main/manifest.json", StubResponse::text(200, "[1]"));
  answer("/raw/o/r/main/index.js", StubResponse::text(200, "a"));
  auto a = install("a");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, (InstallResult{"a", "?", {}, (dir / "a").string()}));
  EXPECT_EQ(test::read_file(dir / "a" / "index.js"), "a");

  // The address ends in "dev/" with no folder behind it, so files are expected directly under the
  // branch, without a doubled slash.
  answer("/raw/o/r/dev/manifest.json", StubResponse::text(200, R"({"name":"bee","version":"2"})"));
  answer("/raw/o/r/dev/index.js", StubResponse::text(200, "b"));
  auto b = install("b");
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->name, "bee");  // the folder follows the manifest's name
  EXPECT_TRUE(fs::is_regular_file(dir / "bee" / "index.js"));

  // The first of two entries with the same name; a missing style still installs.
  raw("c", "manifest.json", R"({"version":"3","style":"gone.css"})");
  raw("c", "index.js", "c");
  // The folder "other" has no answers, so picking the second entry would fail with a 404. The
  // manifest has no name either, so "c" comes from the registry.
  auto c = install("c");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->name, "c");
  EXPECT_FALSE(fs::exists(dir / "c" / "gone.css"));
  expect_entries({"a", "bee", "c"});
}

TEST_F(Installer, RegistryAndDownloadErrors) {
  struct Case {
    const char* what;
    std::string registry_body;
    // Any value but 200 makes the loop send a plain "nope" body and ignore registry_body.
    unsigned registry_status;
    std::string name;
    std::string error;
  };
  // Each case stops at a later or different check: HTTP status, decoding, name lookup, address,
  // then manifest download. Decoding is strict for the whole list, so a single null or repeated
  // field fails everything. Status 599 has no standard reason phrase, hence the placeholder text.
  const std::vector<Case> cases{
      {"registry 404", "", 404, "x", "Registry returned HTTP 404 Not Found"},
      {"registry odd status", "", 599, "x", "Registry returned HTTP 599 <unknown status code>"},
      {"empty list", "[]", 200, "x", "Plugin 'x' not found in the registry."},
      {"case differs", "[" + entry("X", "x") + "]", 200, "x", "Plugin 'x' not found in the registry."},
      {"no github_url", R"([{"name":"x"}])", 200, "x", "Plugin has no GitHub URL in the registry."},
      {"null github_url fails the list", R"([{"name":"x","github_url":null}])", 200, "x",
       "error decoding response body: invalid type: null, expected a string"},
      {"duplicate key fails the list", R"([{"name":"x","name":"y"}])", 200, "x",
       "error decoding response body: duplicate field `name`"},
      {"not a list", R"({"name":"x"})", 200, "x", "error decoding response body: invalid type: map, expected a sequence"},
      {"not GitHub", R"([{"name":"x","github_url":"https://gitlab.com/o/r"}])", 200, "x",
       "Invalid GitHub URL: https://gitlab.com/o/r"},
      {"manifest 404", "[" + entry("x", "none") + "]", 200, "x", "Failed to download manifest.json: HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    answer("/api/plugins", c.registry_status == 200 ? StubResponse::json(200, c.registry_body)
                                                    : StubResponse::text(c.registry_status, "nope"));
    auto r = install(c.name);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Positional entries with optional tails read too.
  registry(R"([["p"],["q","1","d","a","https://github.com/o/r"]])");
  // Three trailing slashes must all be trimmed, as the recorded target below confirms.
  auto list = test::run_to_end(list_registry(stub.base_url() + "///"));
  ASSERT_TRUE(list.has_value()) << list.error();
  // Positional values fill name, version, description, author and address in that order; a short
  // entry such as ["p"] leaves the rest empty.
  EXPECT_EQ(*list, (std::vector<RegistryPlugin>{{"p", "", "", "", ""}, {"q", "1", "d", "a", "https://github.com/o/r"}}));
  EXPECT_EQ(stub.requests().back().target, "/api/plugins");
  EXPECT_EQ(registry_plugin_json(list->at(1)).dump(),
            R"({"name":"q","version":"1","description":"d","author":"a","github_url":"https://github.com/o/r"})");

  registry("[" + entry("bad", "bad") + "]");
  raw("bad", "manifest.json", "{\"name\": \"bad\",");
  auto bad = install("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Invalid manifest.json: ")) << bad.error();
  // None of the failures above, including the broken manifest, may create the plugins folder.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Installer, RegistryAddressMustBeHttps) {
  // The loopback host in the second address does not excuse its ftp scheme.
  for (const std::string url : {"http://registry.example", "ftp://127.0.0.1", "registry", ""}) {
    auto r = test::run_to_end(list_registry(url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Registry address must use https: " + url);
  }
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(Installer, UnsafeNamesAreRefusedWithNothingWritten) {
  // Pairs of manifest and start of the expected error. In the raw string, a\\b is JSON for a
  // single backslash. In "js/../../x.js" the first ".." cancels "js" and the second leaves the
  // plugin folder.
  const std::vector<std::pair<std::string, std::string>> manifests{
      {R"({"name":".."})", "Invalid plugin name '..'"},
      {R"({"name":"a/b"})", "Invalid plugin name 'a/b'"},
      {R"({"name":"a\\b"})", "Invalid plugin name 'a\\b'"},
      {R"({"name":""})", "Invalid plugin name ''"},
      {R"({"name":"p","entry":"/etc/passwd"})", "Invalid entry '/etc/passwd'"},
      {R"({"name":"p","entry":"js/../../x.js"})", "Invalid entry 'js/../../x.js'"},
  };
  registry("[" + entry("p", "p") + "]");
  // The script is available, so a refusal comes from the name or entry check and not from a failed
  // download.
  raw("p", "index.js", "x");
  for (const auto& [manifest, error] : manifests) {
    raw("p", "manifest.json", manifest);
    auto r = install("p");
    ASSERT_FALSE(r.has_value()) << manifest;
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    EXPECT_FALSE(fs::exists(dir)) << manifest;
  }
  // A style that climbs out is only skipped.
  raw("p", "manifest.json", R"({"name":"p","style":"../out.css"})");
  raw("p", "../out.css", "x");
  auto r = install("p");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(fs::exists(dir / "out.css"));
  // The style outside the folder has an answer ready, yet index.js is the last request: the style
  // is skipped without being fetched.
  EXPECT_EQ(raw_paths().back(), "/raw/o/r/main/plugins/p/index.js");
}

TEST_F(Installer, RawAddressesAreEncodedSegmentBySegment) {
  // ".." parts in the registry's folder address would climb out of the named repository: the
  // address reads github.com/o/r but the files would come from github.com/evil/x.
  registry(R"([{"name":"dots","github_url":"https://github.com/o/r/tree/main/plugins/../../../../evil/x/main/p"},)"
           R"({"name":"query","github_url":"https://github.com/o/r/tree/main/plugins/q?x=#"},)"
           R"({"name":"entry","github_url":"https://github.com/o/r/tree/main/plugins/e"}])");
  // Real answers wait at the climbed-to place, so following the address would succeed and the test
  // would notice. From o/r/main/plugins, four ".." remove plugins, main, r and o, leaving
  // evil/x/main/p.
  answer("/raw/evil/x/main/p/manifest.json", StubResponse::text(200, R"({"name":"dots"})"));
  answer("/raw/evil/x/main/p/index.js", StubResponse::text(200, "evil"));
  auto dots = install("dots");
  ASSERT_FALSE(dots.has_value()) << "installed " << dots->location;
  EXPECT_EQ(dots.error(),
            "Invalid GitHub URL: https://github.com/o/r/tree/main/plugins/../../../../evil/x/main/p");
  EXPECT_TRUE(raw_paths().empty());
  EXPECT_FALSE(fs::exists(dir));

  // "?" and "#" stay part of the folder's name instead of ending the path.
  raw("q%3Fx%3D%23", "manifest.json", R"({"name":"query"})");
  raw("q%3Fx%3D%23", "index.js", "q");
  // Here "q?x=#" must be requested as "q%3Fx%3D%23", the key registered above.
  auto query = install("query");
  ASSERT_TRUE(query.has_value()) << query.error();
  EXPECT_EQ(test::read_file(dir / "query" / "index.js"), "q");

  // The entry's own characters are encoded too; the file on disk keeps its name.
  raw("e", "manifest.json", R"({"name":"entry","entry":"my script#1.js"})");
  raw("e", "my%20script%231.js", "e");
  auto e = install("entry");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(test::read_file(dir / "entry" / "my script#1.js"), "e");
  EXPECT_EQ(raw_paths().back(), "/raw/o/r/main/plugins/e/my%20script%231.js");
}

TEST_F(Installer, FailedUpdateLeavesTheOldVersionWorking) {
  registry("[" + entry("p", "p") + "]");
  raw("p", "manifest.json", R"({"name":"p","version":"1","entry":"js/main.js"})");
  raw("p", "js/main.js", "v1");
  // The installer does not create the script's sub-folder, so "js" is made beforehand; the later
  // "lib/main.js" update fails for lack of one.
  ASSERT_TRUE(fs::create_directories(dir / "p" / "js"));
  test::write_file(dir / "p" / "extra.txt", "kept");
  ASSERT_TRUE(install("p").has_value());
  const std::string v1_manifest = test::read_file(dir / "p" / "manifest.json");

  // The script fails after the new manifest arrived.
  raw("p", "manifest.json", R"({"name":"p","version":"2","entry":"js/main.js"})");
  answer("/raw/o/r/main/plugins/p/js/main.js", StubResponse::text(500, "boom"));
  auto failed = install("p");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to download js/main.js: HTTP 500 Internal Server Error");
  // The new script's sub-folder does not exist: writing fails after the manifest was staged.
  raw("p", "manifest.json", R"({"name":"p","version":"3","entry":"lib/main.js"})");
  raw("p", "lib/main.js", "v3");
  auto unwritable = install("p");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().starts_with("Failed to write lib/main.js: ")) << unwritable.error();

  // After two failed updates, manifest and script must both still be version 1; a new manifest
  // beside an old script would be a broken mix.
  EXPECT_EQ(test::read_file(dir / "p" / "manifest.json"), v1_manifest);
  EXPECT_EQ(test::read_file(dir / "p" / "js" / "main.js"), "v1");
  expect_entries({"p"});

  // A working update replaces the named files and keeps the others.
  raw("p", "manifest.json", R"({"name":"p","version":"4","entry":"js/main.js"})");
  raw("p", "js/main.js", "v4");
  auto updated = install("p");
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->version, "4");
  EXPECT_EQ(test::read_file(dir / "p" / "js" / "main.js"), "v4");
  EXPECT_EQ(test::read_file(dir / "p" / "extra.txt"), "kept");
  expect_entries({"p"});
}

TEST_F(Installer, DownloadsAreCappedInSize) {
  registry("[" + entry("big", "big") + "]");
  raw("big", "manifest.json", R"({"name":"big"})");
  // One byte over the limit: 20 * 1024 * 1024 is 20971520, the figure in the expected message.
  raw("big", "index.js", std::string(20 * 1024 * 1024 + 1, 'x'));
  auto r = install("big");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the answer of " + stub.base_url() + "/raw/o/r/main/plugins/big/index.js" +
                           " is larger than the limit of 20971520 bytes");
  EXPECT_FALSE(fs::exists(dir / "big"));
}

TEST_F(Installer, ListedAndRemoved) {
  auto write = [&](const std::string& folder, const std::string& manifest) {
    fs::create_directories(dir / folder);
    test::write_file(dir / folder / "manifest.json", manifest);
  };
  write("full", R"({"name":"full","version":"1","description":"d","author":"a","extensions":["x"],"entry":"i.js"})");
  write("min", R"({"name":"min","version":"2"})");
  // Listed as "pos", so the name comes from the manifest and not from the folder.
  write("positional", R"(["pos","3"])");
  write("noversion", R"({"name":"n"})");
  // Listing is stricter than installing: a number among the extensions drops the whole plugin
  // here, while an install drops just that item.
  write("numext", R"({"name":"n","version":"1","extensions":[1]})");
  write("nulldesc", R"({"name":"n","version":"1","description":null})");
  write("dup", R"({"name":"n","name":"m","version":"1"})");
  write("broken", "{");
  fs::create_directories(dir / "empty");
  test::write_file(dir / "file.json", "{}");

  auto listed = list_installed(dir);
  std::sort(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.name < b.name; });
  // Folders with a missing version, wrong types, a repeated key, broken JSON or no manifest are
  // passed over silently, as is the plain file.
  EXPECT_EQ(listed, (std::vector<InstalledPlugin>{{"full", "1", "d", "a", {"x"}},
                                                  {"min", "2", "", "", {}},
                                                  {"pos", "3", "", "", {}}}));
  EXPECT_EQ(installed_plugin_json(listed[0]).dump(),
            R"({"name":"full","version":"1","description":"d","author":"a","extensions":["x"]})");
  EXPECT_TRUE(list_installed(dir / "missing").empty());

  EXPECT_TRUE(uninstall_one("full", dir).has_value());
  EXPECT_FALSE(fs::exists(dir / "full"));
  EXPECT_TRUE(uninstall_one("full", dir).has_value());  // twice: still fine
  auto file = uninstall_one("file.json", dir);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "Failed to remove plugin 'file.json': Not a directory");
  EXPECT_TRUE(fs::exists(dir / "file.json"));

  // A link goes, its target stays.
  fs::create_directory_symlink(dir / "min", dir / "link");
  EXPECT_TRUE(uninstall_one("link", dir).has_value());
  // symlink_status looks at the link itself; a plain exists() would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "min" / "manifest.json"));

  // The root is "min" itself, so an accepted "..", "." or empty name would hit "min" or its
  // parent, which the check after the loop would reveal.
  for (const std::string name : {"..", "a/b", "", ".", "a\\b"}) {
    auto r = uninstall_one(name, dir / "min");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Invalid plugin name '" + name + "': it must be a single folder name");
  }
  EXPECT_TRUE(fs::exists(dir / "min" / "manifest.json"));
}

TEST_F(Installer, DefaultTaskLinesWhenTheRegistryIsDown) {
  test::HttpStub down;
  const std::string url = down.base_url();
  // Starting and then stopping a second stub yields a well-formed address where nothing answers.
  down.stop();
  std::ostringstream err;
  test::run_to_end(install_missing_defaults(url, dir, err));
  std::istringstream lines(err.str());
  std::string line;
  std::size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, default_plugin_names().size());
    // One line per default plugin, in list order: a failure does not stop the ones after it. Just
    // the start is compared, since the ending is the connection error's own text.
    const std::string head = "failed to auto-install plugin '" + default_plugin_names()[i] + "': error sending request for url (" +
                             url + "/api/plugins): ";
    EXPECT_TRUE(line.starts_with(head)) << line;
    ++i;
  }
  // Tied to the length of the default list; adding or removing a default means changing this
  // number.
  EXPECT_EQ(i, 13u);
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(Installer, DefaultTaskInstallsOnlyWhatIsMissing) {
  fs::create_directories(dir);
  // Leaves two gaps, and the plain file below fills the one for "pdf-viewer", so "bed-viewer"
  // alone should be installed.
  for (const auto& name : default_plugin_names())
    if (name != "bed-viewer" && name != "pdf-viewer") fs::create_directory(dir / name);
  test::write_file(dir / "pdf-viewer", "a plain file counts as present");
  registry("[" + entry("bed-viewer", "bed") + "]");
  raw("bed", "manifest.json", R"({"name":"bed-viewer","version":"0.9"})");
  raw("bed", "index.js", "x");

  std::ostringstream err;
  test::run_to_end(install_missing_defaults(stub.base_url(), dir, err));
  EXPECT_EQ(err.str(), "auto-installed plugin 'bed-viewer' v0.9\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "bed-viewer" / "index.js"));

  // Everything present: no request, no line.
  stub.clear_requests();
  std::ostringstream quiet;
  test::run_to_end(install_missing_defaults(stub.base_url(), dir, quiet));
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(stub.request_count(), 0u);

  // A name the registry does not list.
  fs::remove_all(dir / "vcf-viewer");
  // The registry still lists just "bed-viewer", so the folder removed above cannot be restored and
  // yields the single error line.
  std::ostringstream one;
  test::run_to_end(install_missing_defaults(stub.base_url(), dir, one));
  EXPECT_EQ(one.str(), "failed to auto-install plugin 'vcf-viewer': Plugin 'vcf-viewer' not found in the registry.\n");
}

}  // namespace
}  // namespace brindlex
