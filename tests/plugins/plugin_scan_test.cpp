// The plugin scan over a real folder: what counts as a plugin and what is passed over silently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "plugins/scan.hpp"
#include "support/temp_home.hpp"

namespace brindlex::test {
namespace {

namespace fs = std::filesystem;

TEST(PluginScan, ListsFoldersWithAUsableManifestOnly) {
  TempHome home;
  const fs::path dir = home.path() / "plugins";
  EXPECT_TRUE(scan_plugins(dir).empty());  // missing
  fs::create_directories(dir);
  EXPECT_TRUE(scan_plugins(dir).empty());  // empty
  write_file(home.path() / "a-file", "x");
  EXPECT_TRUE(scan_plugins(home.path() / "a-file").empty());  // not a folder

  // The folder may be a path of several levels, because create_directories makes the missing
  // parents. The manifest is written only into the last one.
  auto plugin = [&](const std::string& folder, const std::string& manifest) {
    fs::create_directories(dir / folder);
    write_file(dir / folder / "manifest.json", manifest);
  };
  plugin("vcf", R"({"name": "vcf-viewer", "extensions": ["vcf", 3, "vcf.gz"]})");
  plugin("only-name", R"({"name": "bare"})");
  plugin("bad-json", R"({"name": "x",)");
  plugin("no-name", R"({"version": "1"})");
  plugin("empty-name", R"({"name": ""})");
  plugin("number-name", R"({"name": 7})");
  plugin("array", R"([{"name": "arr"}])");
  // The bytes FF and FE never occur in valid UTF-8, so this name can't be read and the folder is
  // passed over.
  plugin("not-utf8", "{\"name\": \"\xff\xfe\"}");
  plugin("bom", "\xEF\xBB\xBF{\"name\": \"bom\"}");
  fs::create_directories(dir / "no-manifest");
  write_file(dir / "stray.json", R"({"name": "stray"})");
  // The real folder lies outside the scanned one and is reached only through the link, so finding
  // "linked" proves that links to folders are followed.
  fs::create_directories(home.path() / "elsewhere");
  write_file(home.path() / "elsewhere" / "manifest.json", R"({"name": "linked"})");
  fs::create_directory_symlink(home.path() / "elsewhere", dir / "link");
  // The folder deep has no manifest of its own, and nested is one level too far down to be found.
  plugin("deep/nested", R"({"name": "nested"})");

  std::vector<std::string> names;
  for (const auto& m : scan_plugins(dir)) names.push_back(m.name);
  // Sorting makes the check independent of the order in which the scan returns the plugins.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("bare", "linked", "vcf-viewer"));
  for (const auto& m : scan_plugins(dir)) {
    if (m.name == "vcf-viewer") {
      EXPECT_THAT(m.extensions, ::testing::ElementsAre("vcf", "vcf.gz"));
    }
    if (m.name == "bare") {
      // Defaults reach the scan result as well: this manifest gave nothing but its name.
      EXPECT_EQ(m.version, "0.0.0");
      EXPECT_EQ(m.entry, "index.js");
      EXPECT_FALSE(m.style.has_value());
    }
  }
}

}  // namespace
}  // namespace brindlex::test
