/*
 * Checks that write_file_atomic replaces a file's content and mode together, leaves nothing beside
 * it, and hands a failure back as the system's error text.
 */
#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.hpp"

namespace brindlex {
namespace {

TEST(AtomicFile, ReplacesWholeFileOwnerOnly) {
  test::TempHome home;
  auto target = home.path() / "secret";
  // Longer than the new content, so bytes left over from an in-place write would show in the
  // comparison below.
  test::write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "new", 0600));
  EXPECT_EQ(test::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
  test::TempHome home;
  auto r = write_file_atomic(home.path() / "no" / "such" / "file", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace brindlex
