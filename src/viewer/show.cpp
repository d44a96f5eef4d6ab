#include <fmt/format.h>

#include "base/blocking.hpp"
#include "viewer/page.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;

namespace {

// Made on first use and never destroyed: the server thread may still read it while the process
// exits.
Cell<std::shared_ptr<const ShownView>>& view_cell() {
  static auto* cell = new Cell<std::shared_ptr<const ShownView>>(std::make_shared<const ShownView>());
  return *cell;
}

}  // namespace

std::shared_ptr<const ShownView> current_view() { return view_cell().get(); }

asio::awaitable<Result<std::string>> show_files(View view) {
  // Built whole before it is put up, so no request sees part of it beside part of the last one.
  auto shown = std::make_shared<ShownView>();
  for (auto& f : view.files) {
    std::string name = f.name;
    shown->files.insert_or_assign(std::move(name), std::move(f));
  }
  shown->remote_files.with([&](RemoteFiles& store) {
    for (auto& f : view.remote_files) {
      std::string name = f.name;
      store.insert_or_assign(std::move(name), std::move(f));
    }
  });
  shown->config = std::move(view.config);
  auto scan = [dir = view.plugins_dir] { return scan_plugin_list(dir); };
  shown->plugins = co_await run_blocking(scan);
  shown->options = std::move(view.options);
  view_cell().set(std::move(shown));
  // What was read ahead belongs to the files of the view before.
  forget_reads_ahead();

  auto port = co_await ensure_server(view.plugins_dir);
  if (!port) co_return fail(port.error());
  const std::string url = fmt::format("http://127.0.0.1:{}", *port);
  if (auto opened = co_await open_viewer_page(*port, "/"); !opened)
    co_return fail("Failed to open browser: " + opened.error());
  co_return url;
}

}  // namespace brindlex::viewer
