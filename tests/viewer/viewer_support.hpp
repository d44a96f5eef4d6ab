#pragma once
// What the viewer tests share: the process's one viewer (started through show_files with a
// recording browser opener), a plugins folder that is the served one for the whole test binary,
// and an HTTP client that sends the access cookie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "core/config.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::test {

// What the browser opener was asked to open.
struct OpenedLog {
  std::mutex mutex;
  std::vector<std::string> targets;
  bool fail = false;
};

inline OpenedLog& opened() {
  static OpenedLog log;
  return log;
}

inline void record_browser() {
  viewer::set_browser_opener([](const std::string& target) -> Result<void> {
    std::lock_guard lock(opened().mutex);
    if (opened().fail) return fail("no browser here");
    opened().targets.push_back(target);
    return {};
  });
}

// The plugins folder of this test process ("plugins" in a folder of its own that also holds
// etc/passwd, a file for requests to climb out to): the first start records it for the process.
inline const std::filesystem::path& plugins_dir() {
  static const std::filesystem::path dir = [] {
    auto top = std::filesystem::temp_directory_path() / ("brindlex-viewer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(top / "plugins");
    std::filesystem::create_directories(top / "etc");
    write_file(top / "etc" / "passwd", "not for plugins");
    // The hand-off pages go here too; all of it goes when the test process ends.
    ::setenv("XDG_RUNTIME_DIR", top.c_str(), 1);
    static const std::filesystem::path removed = top;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return top / "plugins";
  }();
  return dir;
}

struct View {
  std::vector<viewer::FileEntry> files = {};
  std::vector<viewer::RemoteFileEntry> remote = {};
  AppConfig config = {};
  std::optional<std::string> reference = {}, browse_root = {}, initial_dir = {}, pipeline_viewer = {};
};

// Shows a view and returns its URL; fails the test on an error.
inline std::string show(View v) {
  plugins_dir();
  record_browser();
  auto url = run_to_end(viewer::show_files({std::move(v.files), std::move(v.remote), std::move(v.config),
                                            plugins_dir().string(),
                                            {std::move(v.reference), std::move(v.browse_root), std::move(v.initial_dir),
                                             std::move(v.pipeline_viewer)}}));
  EXPECT_TRUE(url.has_value()) << url.error();
  return url.value_or("");
}

inline std::uint16_t viewer_port() {
  auto port = run_to_end(viewer::ensure_server(plugins_dir().string()));
  EXPECT_TRUE(port.has_value());
  return port.value_or(0);
}

// Requests to the viewer, with the cookie that the token buys unless `with_cookie` is false.
class ViewerClient {
 public:
  HttpResponse send(const std::string& method, const std::string& target, HttpHeaders headers = {},
                    bool with_cookie = true) const {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(viewer_port()) + target;
    r.follow_redirects = false;
    r.timeout = std::chrono::milliseconds(60'000);
    if (with_cookie) headers.emplace_back("Cookie", cookie());
    r.headers = std::move(headers);
    if (method == "POST") r.body = "{}";
    auto answer = client_.send(r);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(HttpResponse{});
  }
  HttpResponse get(const std::string& target, HttpHeaders headers = {}) const { return send("GET", target, headers); }

  static std::string cookie() {
    return "brindlex_viewer_" + std::to_string(viewer_port()) + "=" + viewer::access_token();
  }

 private:
  HttpClient client_;
};

}  // namespace brindlex::test
