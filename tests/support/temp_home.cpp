/*
 * Points HOME and XDG_CONFIG_HOME at a fresh temporary directory for an object's lifetime, then
 * restores both and deletes the directory; two small file helpers follow. The environment belongs
 * to the whole process, so other threads see the change too.
 */
#include "support/temp_home.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindlex::test {
namespace {
// Keeps unset (nullopt) apart from set but empty, so restore() can bring back either.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : old_home_(get_env("HOME")), old_xdg_(get_env("XDG_CONFIG_HOME")) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brindlex-home-XXXXXX").string();
  // mkdtemp replaces the X's in place, leaving the real path in `tmpl`.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
  restore("HOME", old_home_);
  restore("XDG_CONFIG_HOME", old_xdg_);
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace brindlex::test
