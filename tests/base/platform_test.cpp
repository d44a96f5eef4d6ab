// The download folder as xdg-user-dirs records it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/platform.hpp"
#include "support/temp_home.hpp"

namespace brindlex::test {
namespace {

TEST(Platform, DownloadsDirFollowsUserDirsAsXdgUserDirsWritesIt) {
  const char* old = std::getenv("XDG_DOWNLOAD_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("XDG_DOWNLOAD_DIR");
  struct Case {
    const char* dirs;  // user-dirs.dirs, or nullptr for none; "~" stands for the home
    const char* want;  // relative to the home unless absolute
  };
  const Case cases[] = {
      {nullptr, "Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "Téléchargements"},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n  XDG_DOWNLOAD_DIR=\"/srv/dl\"\r\n", "/srv/dl"},
      // Sourced by a shell: the last one counts; escapes are undone.
      {"XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/my \\\"dl\\\" \\$x\"\n", "my \"dl\" $x"},
      // Not $HOME itself, nor relative: ignored.
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\nXDG_DOWNLOAD_DIR=\"dl\"\n", "Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "Downloads"},
  };
  for (const Case& c : cases) {
    TempHome home;
    if (c.dirs) write_file(home.path() / ".config" / "user-dirs.dirs", c.dirs);
    const std::filesystem::path want = c.want[0] == '/' ? std::filesystem::path(c.want) : home.path() / c.want;
    EXPECT_EQ(platform::downloads_dir(), want) << (c.dirs ? c.dirs : "(none)");
  }
  {
    // $XDG_CONFIG_HOME is where the file is looked for.
    TempHome home;
    write_file(home.path() / "elsewhere" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-elsewhere\"\n");
    write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/not-this\"\n");
    ::setenv("XDG_CONFIG_HOME", (home.path() / "elsewhere").c_str(), 1);
    EXPECT_EQ(platform::downloads_dir(), home.path() / "from-elsewhere");
    ::setenv("XDG_DOWNLOAD_DIR", "/env/wins", 1);
    EXPECT_EQ(platform::downloads_dir(), std::filesystem::path("/env/wins"));
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }
  if (saved) ::setenv("XDG_DOWNLOAD_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace brindlex::test
