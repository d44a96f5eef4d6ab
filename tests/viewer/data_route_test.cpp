// The "/data/" route of the real viewer: query rules, the registered-file lookup, built-in paging
// and a plugin's data source picked from the scanned plugin list, against the SSH test host.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/shell_escape.hpp"
#include "core/config.hpp"
#include "viewer_support.hpp"

namespace brindlex::test {
namespace {

using nlohmann::json;

class DataRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &TestHost::get();
    dir = host->make_remote_dir("data-route");
    config = host->config(AuthKind::Key);
  }
  void put(const std::string& name, const std::string& content) {
    auto r = host->run_as_user("printf %s " + quote_command(content) + " > " + quote_word(dir + "/" + name));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  json get_json(const std::string& target) {
    auto r = http.get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
    return json::parse(r.body, nullptr, false);
  }

  TempHome home;
  TestHost* host = nullptr;
  std::string dir;
  AppConfig config;
  ViewerClient http;
};

TEST_F(DataRoute, QueryLookupAndBuiltInPaging) {
  put("calls.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\nchr1\t1\nchr1\t2\nchr1\t3\n");
  show(View{.files = {{"mem.txt", "in memory", "text/plain"}},
            .remote = {{"calls.vcf", dir + "/calls.vcf", 40, "text/plain", true}},
            .config = config});

  EXPECT_EQ(get_json("/data/calls.vcf"),
            json::parse(R"({"col_headers":["CHROM","POS"],"meta":"##fileformat=VCFv4.2","page":0,"page_size":100,
              "rows":[["chr1","1"],["chr1","2"],["chr1","3"]],"total":3})"));
  EXPECT_EQ(get_json("/data/calls.vcf?page=1&page_size=2&foo=x"),
            json::parse(R"({"page":1,"page_size":2,"rows":[["chr1","3"]],"total":3})"));
  EXPECT_EQ(get_json("/data/calls.vcf?page=%2B0&page_size=1")["rows"], json::parse(R"([["chr1","1"]])"));
  // Exactly the bytes of the answer: compact, keys sorted.
  EXPECT_EQ(http.get("/data/mem.txt").body, R"({"error":"File not found in remote files"})");
  EXPECT_EQ(get_json("/data/CALLS.vcf"), json::parse(R"({"error":"File not found in remote files"})"));

  for (const std::string bad : {"page=-1", "page=abc", "page=", "page=1&page=2", "page_size=18446744073709551616"}) {
    auto r = http.get("/data/calls.vcf?" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << r.body;
  }
  EXPECT_EQ(viewer::current_view()->row_counts.get().at("calls.vcf"), 3u);
}

TEST_F(DataRoute, PluginDataSourceFromTheScannedList) {
  auto folder = plugins_dir() / "tsv-pager";
  std::filesystem::create_directories(folder);
  write_file(folder / "manifest.json", R"({"name":"tsv-pager","extensions":["tsv"],"data_source":{
    "type":"shell","row_count":"grep -c '' {file}","rows":"sed -n '{start},{end}p' {file}","col_headers":["k","v"],
    "fallback":[{"type":"shell","rows":"echo never"}]}})");
  put("o'brien.tsv", "a\t1\nb\t2");
  show(View{.remote = {{"t/o'brien.tsv", dir + "/o'brien.tsv", 7, "text/plain", true}}, .config = config});

  EXPECT_EQ(get_json("/data/t%2Fo'brien.tsv?page_size=1"),
            json::parse(R"({"col_headers":["k","v"],"page":0,"page_size":1,"rows":[["a","1"]],"total":2})"));
  auto cache = viewer::current_view()->row_counts.get();
  EXPECT_EQ(cache.at("__ds_method__t/o'brien.tsv"), 0u);
  EXPECT_EQ(cache.at("t/o'brien.tsv"), 2u);
  std::filesystem::remove_all(folder);
}

// Two views that differ in the data file and in the plugin that pages it, swapped by show_files
// over and over while requests come in: every answer pages one view's file with that same view's
// plugin, never one view's file with the other's.
TEST_F(DataRoute, ARequestSeesOneViewWhileShowFilesSwapsThem) {
  std::vector<viewer::View> views;
  for (const std::string side : {"a", "b"}) {
    const auto plugins = plugins_dir().parent_path() / ("swap-" + side);
    std::filesystem::create_directories(plugins / "pager");
    write_file(plugins / "pager" / "manifest.json",
               R"({"name":"pager","extensions":["tsv"],"data_source":{"type":"shell","row_count":"grep -c '' {file}",)"
               R"("rows":"sed -n '{start},{end}p' {file}","col_headers":["plugin-)" + side + R"("]}})");
    put(side + ".tsv", "file-" + side + "\n");
    views.push_back({.remote_files = {{"t.tsv", dir + "/" + side + ".tsv", 7, "text/plain", true}},
                     .config = config,
                     .plugins_dir = plugins.string()});
  }
  show(View{});  // the recording browser, and the server started with the test's plugins folder

  std::atomic<bool> done = false;
  std::atomic<std::size_t> shown = 0;
  std::thread swapper([&] {
    for (std::size_t i = 0; !done; ++i) {
      run_to_end(viewer::show_files(views[i % 2]));
      shown = i + 1;
      shown.notify_all();
    }
  });
  shown.wait(0);
  std::set<std::string> seen;
  for (int i = 0; i < 400 && (i < 20 || seen.size() < 2); ++i) {
    const std::string body = http.get("/data/t.tsv").body;
    const json page = json::parse(body, nullptr, false);
    const std::string pair =
        page.is_object() ? page.value("col_headers", json()).dump() + " " + page.value("rows", json()).dump() : body;
    if (pair != R"(["plugin-a"] [["file-a"]])" && pair != R"(["plugin-b"] [["file-b"]])") {
      ADD_FAILURE() << body;
      break;
    }
    seen.insert(pair);
  }
  done = true;
  swapper.join();
  EXPECT_EQ(seen.size(), 2u);  // both views were served while they were swapped
  for (const std::string side : {"a", "b"}) std::filesystem::remove_all(plugins_dir().parent_path() / ("swap-" + side));
}

}  // namespace
}  // namespace brindlex::test
