/*
 * Rewrites a Windows drive path as a WSL mount path by lowercasing the drive letter and turning
 * backslashes into slashes, and copies any other text through.
 */
#include "core/path_translate.hpp"

namespace brindlex {

std::string windows_to_wsl(std::string_view path) {
  if (path.size() < 2) return std::string(path);
  const unsigned char first = static_cast<unsigned char>(path[0]);
  const bool ascii_letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  if (!ascii_letter || path[1] != ':') return std::string(path);

  const char drive = static_cast<char>(first >= 'A' && first <= 'Z' ? first - 'A' + 'a' : first);
  std::string mount = std::string("/mnt/") + drive;
  if (path.size() == 2) return mount;
  if (path[2] != '\\' && path[2] != '/') return std::string(path);  // drive-relative, e.g. C:data

  std::string rest(path.substr(2));
  for (char& c : rest)
    if (c == '\\') c = '/';
  rest.erase(0, 1);  // only the one separator after the colon
  if (rest.empty()) return mount;
  return mount + "/" + rest;
}

}  // namespace brindlex
