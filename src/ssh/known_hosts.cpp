#include "ssh/known_hosts.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"
#include "base/platform.hpp"

namespace brindlex {

Result<void> forget_known_host(std::string_view host, std::uint16_t port) {
  if (host.empty()) return {};
  const std::filesystem::path file = settings_dir() / "known_hosts";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = read_whole_file(file);
  if (!text) return fail(text.error());
  // OpenSSH's name for the host: "host" on port 22, "[host]:port" otherwise.
  const std::string name = port == 22 ? std::string(host) : fmt::format("[{}]:{}", host, port);
  std::string kept;
  bool dropped = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    const std::size_t end = line.find_first_of(" \t\n");
    std::string_view names = line.substr(0, end);
    if (line.starts_with("@") || line.starts_with("#") || end == std::string_view::npos) {
      kept += line;
      continue;
    }
    // Only this name goes; a line that names other hosts too keeps them.
    std::string others;
    bool match = false;
    while (!names.empty()) {
      auto comma = names.find(',');
      std::string_view one = names.substr(0, comma);
      if (one == name) {
        match = true;
      } else {
        if (!others.empty()) others += ',';
        others += one;
      }
      names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    if (!match) {
      kept += line;
      continue;
    }
    dropped = true;
    if (!others.empty()) kept += others + std::string(line.substr(end));
  }
  if (!dropped) return {};
  return write_file_atomic(file, kept, 0600);
}

}  // namespace brindlex
