// The "/data/" route of the real viewer: query rules, the registered-file lookup, built-in paging
// and a plugin's data source picked from the scanned plugin list, against the SSH test host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/shell_escape.hpp"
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
  EXPECT_EQ(viewer::get_row_count_cache().get().at("calls.vcf"), 3u);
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
  auto cache = viewer::get_row_count_cache().get();
  EXPECT_EQ(cache.at("__ds_method__t/o'brien.tsv"), 0u);
  EXPECT_EQ(cache.at("t/o'brien.tsv"), 2u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brindlex::test
