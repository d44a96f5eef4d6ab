#include "base/embedded.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlex::embedded {
EmbeddedSet test_fixture();
}

namespace brindlex {
namespace {

TEST(Embedded, FilesKeepTheirBytesAndRelativePaths) {
  auto set = embedded::test_fixture();
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(find_embedded(set, "a.txt"), std::optional<std::string_view>("hello\n"));
  // NUL, high bytes, a quote and a backslash survive; the length is the file's, not strlen's.
  auto bin = find_embedded(set, "sub/b.bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(std::string(*bin), std::string("\x00\x01\xff\"\\", 5));
  EXPECT_FALSE(find_embedded(set, "b.bin"));
  EXPECT_FALSE(find_embedded(set, "missing"));
}

}  // namespace
}  // namespace brindlex
