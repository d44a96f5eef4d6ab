/*
 * Checks that github_raw_url percent-encodes owner, repo, ref and path into a raw-content address,
 * keeping the slashes inside ref and path, and gives nullopt when a part holds an empty or dot
 * segment.
 */
#include "core/github_url.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(GithubRawUrl, EachPartEncodedAndDotPartsRefused) {
  struct Case {
    const char *owner, *repo, *ref, *path;
    std::optional<std::string> url;
  };
  const std::string raw = "https://raw.githubusercontent.com";
  // A percent sign is encoded like other reserved characters, so "%2E%2E" turns into "%252E%252E"
  // and one round of decoding gives back the literal text, not a parent step.
  const Case cases[] = {
      {"o", "r", "main", "a/manifest.json", raw + "/o/r/main/a/manifest.json"},
      {"o", "r", "feature/x", "my dir/a b.js", raw + "/o/r/feature/x/my%20dir/a%20b.js"},
      {"o", "r", "main", "q?x=#/index.js", raw + "/o/r/main/q%3Fx%3D%23/index.js"},
      {"o", "r", "main", "100%/%2E%2E/x", raw + "/o/r/main/100%25/%252E%252E/x"},
      {"o", "r", "main", "plugins/../../../../evil/x/main/manifest.json", std::nullopt},
      {"..", "r", "main", "manifest.json", std::nullopt},
      {"o", ".", "main", "manifest.json", std::nullopt},
      {"o", "r", "", "manifest.json", std::nullopt},
      {"o", "r", "main", "a//manifest.json", std::nullopt},
      {"o", "r", "main", "/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_raw_url(c.owner, c.repo, c.ref, c.path), c.url) << c.path;
}

}  // namespace
}  // namespace brindlex
