/*
 * Checks that windows_to_wsl maps a path starting with an ASCII drive letter to one under /mnt,
 * with the letter in lower case, and returns other paths unchanged.
 */
#include "core/path_translate.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(WindowsToWsl, DrivePathsBecomeMountPaths) {
  struct Case {
    const char *in, *out;
  };
  // Separators are replaced one for one and not merged, hence the double slash after a doubled
  // backslash. A bare drive gets no trailing slash.
  for (const Case& k : {
           Case{R"(C:\Users\me\data\input.fastq)", "/mnt/c/Users/me/data/input.fastq"},
           Case{"D:/x/y", "/mnt/d/x/y"},
           Case{R"(c:\Data\Mixed Case)", "/mnt/c/Data/Mixed Case"},
           Case{"z:/", "/mnt/z"},
           Case{"C:", "/mnt/c"},
           Case{R"(C:\)", "/mnt/c"},
           Case{R"(C:\\share)", "/mnt/c//share"},
           Case{R"(C:\a/b\c)", "/mnt/c/a/b/c"},
           Case{R"(E:\dir\)", "/mnt/e/dir/"},
       }) {
    EXPECT_EQ(windows_to_wsl(k.in), k.out) << k.in;
  }
}

TEST(WindowsToWsl, OtherPathsAreUnchanged) {
  // The colon must be followed by a separator or the end, so "C:data" stays as it is.
  for (const char* p : {"", "C", "/", "C:data", "/home/me/data", "data/input", R"(\\server\share)", "1:/x", ":/x",
                        "\xC3\x84:/x", "CD:/x", "https://x/y", "~/C:/x", R"(relative\win\path)"}) {
    EXPECT_EQ(windows_to_wsl(p), p) << p;
  }
}

}  // namespace
}  // namespace brindlex
