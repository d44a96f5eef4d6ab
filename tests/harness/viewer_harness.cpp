// Test-only: drives the result viewer the way the result tool does, for the browser tests and the
// streaming benchmark. Not part of the product.
//
//   brindlex_viewer_harness
//
// Reads one JSON command a line from standard input:
//   {"files": [{"name", "text", "mime"}], "remote": [{"name", "remote_path", "size", "mime", "listed"}],
//    "plugins_dir", "reference", "browse_root", "initial_browse_dir", "pipeline_viewer"}
// shows it with the settings of $HOME (show_files, the browser opener replaced by a recorder) and
// answers one JSON line: {"url", "open": the address with the code the hand-off file leads to,
// "handoff": that file, "pid"} or {"error"}. The end of input exits.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "core/config.hpp"
#include "base/platform.hpp"
#include "support/run_to_end.hpp"
#include "viewer/viewer.hpp"

using namespace brindlex;
using nlohmann::json;

namespace {

std::optional<std::string> opt_text(const json& j, const char* key) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

int main() {
  platform::limit_allocator_caches();  // as the program does at start
  std::string handoff;
  viewer::set_browser_opener([&handoff](const std::string& target) -> Result<void> {
    handoff = target;
    return {};
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    json out;
    try {
      const json cmd = json::parse(line);
      std::vector<viewer::FileEntry> files;
      for (const auto& f : cmd.value("files", json::array()))
        files.push_back({f.at("name"), f.value("text", ""), f.value("mime", "text/plain")});
      std::vector<viewer::RemoteFileEntry> remote;
      for (const auto& f : cmd.value("remote", json::array()))
        remote.push_back({f.at("name"), f.at("remote_path"), f.value("size", std::uint64_t{0}),
                          f.value("mime", "application/octet-stream"), f.value("listed", true)});
      auto url = test::run_to_end(viewer::show_files({std::move(files), std::move(remote), AppConfig::load(),
                                                      cmd.value("plugins_dir", ""),
                                                      {opt_text(cmd, "reference"), opt_text(cmd, "browse_root"),
                                                       opt_text(cmd, "initial_browse_dir"),
                                                       opt_text(cmd, "pipeline_viewer")}}));
      if (!url) {
        out["error"] = url.error();
      } else {
        out["url"] = *url;
        out["handoff"] = handoff;
        out["open"] = viewer::read_handoff_target(handoff).value_or("");
        out["pid"] = ::getpid();
      }
    } catch (const std::exception& e) {
      out["error"] = e.what();
    }
    std::cout << out.dump() << std::endl;
  }
  return 0;
}
