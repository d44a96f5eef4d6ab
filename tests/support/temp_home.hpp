#pragma once
// A throw-away HOME for one test: HOME and XDG_CONFIG_HOME point inside it, restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace brindlex::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // ~/.config/brindlex-app
  std::filesystem::path app_dir() const { return root_ / ".config" / "brindlex-app"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_, old_xdg_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace brindlex::test
