// GET "/data/{*filename}": table pages of a remote result file of the current view.
#include <fmt/format.h>

#include "plugins/data_source.hpp"
#include "plugins/manifest.hpp"
#include "viewer/routes.hpp"
#include "viewer/viewer.hpp"

namespace brindlex::viewer {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The plugins' runner: a data command under the login shell, its failure as its text.
asio::awaitable<Result<RemoteOutput>> run_data_command(AppConfig config, std::string command) {
  // Config and command are taken by value, so the coroutine frame owns them even if the caller's
  // copies are gone before it runs.
  auto out = co_await remote::run_in_shell(std::move(config), std::move(command), true);
  if (!out) co_return fail(std::move(out.error().text));
  co_return std::move(*out);
}

}  // namespace

// Checks the query, finds the file in the current view, then hands answer_data a command runner
// and a cache backed by that view. Query errors are returned as plain error responses; later
// failures come back as JSON error bodies.
asio::awaitable<http::Response> data_handler(http::Request& request) {
  const std::string filename(request.param("filename"));
  auto query = read_query(request, {"page", "page_size"});
  if (!query) co_return query.error();
  DataQuery q;
  // Ties each key to the field it fills. An absent key keeps the field's default: "page=3" alone
  // sets q.page to 3 and leaves q.page_size as it was.
  for (auto [key, field] : {std::pair{"page", &q.page}, std::pair{"page_size", &q.page_size}}) {
    auto it = query->find(key);
    if (it == query->end()) continue;
    auto n = parse_count(it->second);
    if (!n)
      co_return http::make_response(bhttp::status::bad_request,
                                    fmt::format("Failed to deserialize query string: {}: {}", key, n.error()),
                                    "text/plain; charset=utf-8");
    *field = *n;
  }
  // Bytes that are not valid UTF-8 are replaced, because a plain dump() would throw on them.
  auto answer = [](const nlohmann::json& j) {
    return json_response(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };

  // Taken once, so the path, configuration, plugins and caches of one request all belong to the
  // same view.
  const auto view = current_view();
  // The requested name is only a key: the path on the host comes from the view's table, so a name
  // not registered there is refused. The path is copied out, leaving no reference into the map
  // once the callback ends.
  auto remote_path = view->remote_files.with([&](const RemoteFiles& files) -> std::optional<std::string> {
    auto it = files.find(filename);
    if (it == files.end()) return std::nullopt;
    return it->second.remote_path;
  });
  if (!remote_path) co_return answer(data_error("File not found in remote files"));
  const auto& config = view->config;
  if (!config) co_return answer(data_error("SSH not configured"));

  const PluginList& plugins = view->plugins;
  // Without a plugin list the source stays empty, and answer_data still gets the request.
  auto source = plugins ? find_data_source(*plugins, data_extension(filename)) : std::nullopt;

  // The runner outlives every command it starts: answer_data holds it to the end.
  DataRunner run = [config = *config](std::string command) { return run_data_command(config, std::move(command)); };
  // The callbacks go by position: read, store and erase a row count, then read and store a file
  // memo. Each captures its own copy of view. browse_open_handler erases entries from the same two
  // maps when it registers a file, so reopening a name drops what was cached under it.
  RowCountStore cache{
      [view](std::string key) -> asio::awaitable<std::optional<std::uint64_t>> {
        // A miss is nullopt rather than 0, which keeps it distinct from a stored count of zero
        // rows.
        co_return view->row_counts.with([&](const RowCountCache& c) -> std::optional<std::uint64_t> {
          auto it = c.find(key);
          if (it == c.end()) return std::nullopt;
          return it->second;
        });
      },
      [view](std::string key, std::uint64_t value) -> asio::awaitable<void> {
        view->row_counts.with([&](RowCountCache& c) { c[key] = value; });
        co_return;
      },
      [view](std::string key) -> asio::awaitable<void> {
        view->row_counts.with([&](RowCountCache& c) { c.erase(key); });
        co_return;
      },
      [view](std::string name) -> asio::awaitable<std::optional<FileMemo>> {
        co_return view->file_memos.with([&](const FileMemos& m) -> std::optional<FileMemo> {
          auto it = m.find(name);
          if (it == m.end()) return std::nullopt;
          return it->second;
        });
      },
      [view](std::string name, FileMemo memo) -> asio::awaitable<void> {
        view->file_memos.with([&](FileMemos& m) { m[name] = std::move(memo); });
        co_return;
      }};
  // The moved values are not used again here, while filename stays alive in this frame until the
  // awaited answer is complete.
  co_return answer(co_await answer_data(filename, std::move(*remote_path), std::move(source), q, std::move(run),
                                        std::move(cache)));
}

}  // namespace brindlex::viewer
