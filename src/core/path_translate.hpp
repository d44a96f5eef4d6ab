#pragma once
// Windows drive paths handed in by users of a local WSL distribution, turned into WSL mount paths.
#include <string>
#include <string_view>

namespace brindlex {

// "C:\a\b" -> "/mnt/c/a/b", "D:/x" -> "/mnt/d/x", "C:" -> "/mnt/c"; every other path
// (Linux, relative, UNC, drive-relative "C:data") comes back unchanged. Pure.
std::string windows_to_wsl(std::string_view path);

}  // namespace brindlex
