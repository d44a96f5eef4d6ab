#include <fmt/format.h>

#include "core/blocking.hpp"
#include "viewer/page.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {
namespace asio = boost::asio;

asio::awaitable<Result<std::string>> show_files(std::vector<ShowFile> files, std::vector<ShowRemoteFile> remote_files,
                                                AppConfig config, std::string plugins_dir,
                                                std::optional<std::string> reference,
                                                std::optional<std::string> browse_root,
                                                std::optional<std::string> initial_browse_dir,
                                                std::optional<std::string> pipeline_viewer) {
  // Cell by cell, one lock at a time: a request meanwhile may see a mix of the two views.
  get_file_store().with([&](FileStore& store) {
    store.clear();
    for (auto& f : files) store[f.name] = FileEntry{std::move(f.data), std::move(f.mime)};
  });
  get_remote_files_lock().with([&](RemoteFiles& store) {
    store.clear();
    for (auto& f : remote_files)
      store[f.name] = RemoteFileEntry{std::move(f.remote_path), f.size, std::move(f.mime), f.listed};
  });
  get_ssh_config_lock().set(std::move(config));
  get_browse_root_lock().set(std::move(browse_root));
  get_canonical_root_lock().set(std::nullopt);
  initial_browse_dir_cell().set(std::move(initial_browse_dir));
  get_row_count_cache().with([](RowCountCache& cache) { cache.clear(); });
  auto scan = [dir = plugins_dir] { return scan_plugin_list(dir); };
  get_plugins_lock().set(co_await run_blocking(scan));
  get_reference_lock().set(std::move(reference));
  pipeline_viewer_cell().set(std::move(pipeline_viewer));

  auto port = co_await ensure_server(plugins_dir);
  if (!port) co_return fail(port.error());
  const std::string url = fmt::format("http://127.0.0.1:{}", *port);
  if (auto opened = co_await open_viewer_page(*port, "/"); !opened)
    co_return fail("Failed to open browser: " + opened.error());
  co_return url;
}

}  // namespace brindlex::viewer
