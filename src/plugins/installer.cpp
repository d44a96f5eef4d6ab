// The registry's plugin list and installing a plugin from GitHub's raw-file endpoint.
#include "plugins/installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <system_error>

#include "base/blocking.hpp"
#include "core/github_url.hpp"
#include "http/client.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "core/models.hpp"
#include "plugins/manifest.hpp"

namespace brindlex {

namespace fs = std::filesystem;

namespace {

using json_record::Field;
using json_record::field;
using json_record::Presence;

// Both limits hold for one request. An install makes up to four in turn (registry list, manifest,
// entry script, stylesheet), so it can wait on the network for about 4 x 30 = 120 s.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTimeout = std::chrono::seconds(30);

// A list entry needs just a name to be read. One without github_url gets through list_registry and
// is turned down in install_one, with a message of its own.
constexpr Field<RegistryPlugin> kRegistryPluginFields[] = {
    field<&RegistryPlugin::name>("name"),
    field<&RegistryPlugin::version>("version", Presence::Defaulted),
    field<&RegistryPlugin::description>("description", Presence::Defaulted),
    field<&RegistryPlugin::author>("author", Presence::Defaulted),
    field<&RegistryPlugin::github_url>("github_url", Presence::Defaulted),
};

constexpr Field<InstallResult> kInstallResultFields[] = {
    field<&InstallResult::name>("name"),
    field<&InstallResult::version>("version"),
    field<&InstallResult::extensions>("extensions"),
    field<&InstallResult::location>("location"),
};

// A 3xx answer that reaches this point counts as a failure, just like a 404.
bool success(const HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

// "404 Not Found"; "<unknown status code>" in place of a phrase the code has none of.
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  // Answered before the lookup, so the text does not depend on whether Beast's table knows this
  // code.
  if (status == 418) return "418 I'm a teapot";
  auto known = http::int_to_status(status);
  // 444, 499 and 599 are server-specific, not registered codes.
  if (known == http::status::unknown || status == 444 || status == 499 || status == 599) return fmt::format("{:03} <unknown status code>", status);
  // Beast may return its own string view type, so the phrase is rebuilt as a std::string_view that
  // fmt can format.
  auto phrase = http::obsolete_reason(known);
  return fmt::format("{:03} {}", status, std::string_view(phrase.data(), phrase.size()));
}

// Registry answers decide what gets installed and run in the viewer: https only, plain http
// only to this computer.
Result<void> check_registry_address(const std::string& url) {
  // An absolute URI needs a scheme and has no fragment. Whatever does not parse falls through to
  // the same error as a refused scheme.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (parsed) {
    const std::string scheme = ascii_lower(parsed->scheme());
    if (scheme == "https") return {};
    std::string host(parsed->host_address());
    if (scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1")) return {};
  }
  return fail(fmt::format("Registry address must use https: {}", url));
}

// Arguments are taken by value because a coroutine may outlive the caller's temporaries. The
// lambda then owns the client and the request, so the blocking send refers to nothing in this
// frame.
boost::asio::awaitable<Result<HttpResponse>> get(std::shared_ptr<const HttpClient> client, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.connect_timeout = kConnectTimeout;
  request.timeout = kTimeout;
  request.max_body = kMaxPluginDownload;
  auto send = [client = std::move(client), request = std::move(request)] { return client->send(request); };
  co_return co_await run_blocking(std::move(send));
}

// For an answer whose status arrived but whose body broke off. Callers must test body_error even
// after a 2xx status, or a cut-off script would be installed as if whole.
std::string body_error_text(const std::string& url, const std::string& cause) {
  return fmt::format("error reading the answer of {}: {}", url, cause);
}

// The registry's plugin list document, every key kept.
boost::asio::awaitable<Result<json_record::ojson>> registry_list_document(std::string registry_url) {
  if (auto ok = check_registry_address(registry_url); !ok) co_return fail(ok.error());
  while (!registry_url.empty() && registry_url.back() == '/') registry_url.pop_back();
  // Trailing slashes are gone by now, so a base address ending in "//" still gets exactly one
  // slash before "api/plugins".
  std::string url = registry_url + "/api/plugins";

  auto response = co_await get(std::make_shared<HttpClient>(), url);
  if (!response) co_return fail(response.error());
  // The status is tested before the body, so an error page that also broke off is reported by its
  // status.
  if (!success(*response)) co_return fail("Registry returned HTTP " + status_text(response->status));
  if (response->body_error) co_return fail(body_error_text(url, *response->body_error));

  auto doc = json_record::parse_keep_all(response->text());
  if (!doc) co_return fail("error decoding response body: " + doc.error());
  co_return std::move(*doc);
}

// The raw-file address of `file` in a plugin's GitHub folder.
std::optional<std::string> plugin_file_url(const GithubRepoRef& ref, std::string_view file) {
  // With sub_path "viewers/bam" and file "manifest.json" this gives "viewers/bam/manifest.json";
  // for a plugin at the repository root it is "manifest.json", without a leading slash.
  const std::string path = ref.sub_path.empty() ? std::string(file) : ref.sub_path + "/" + std::string(file);
  return github_raw_url(ref.owner, ref.repo, ref.branch.value_or("main"), path);
}

// An entry or style: a relative path without ".." parts.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // Whole segments are compared, so "a..b" passes. For "a/../b" the segments are "a" (0 to 1) and
  // then ".." (2 to 4), which ends in false. The "<=" lets the empty segment after a trailing
  // slash be looked at too; start then moves past the size and the loop ends.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

// Writes a new file: what stood at that name (a link included) is replaced, never written
// through.
Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // The staging folder may hold links copied from the installed version. unlink drops the link and
  // leaves its target alone; that nothing was there is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  // O_EXCL makes the open fail if something turned up at the name after the unlink, a dangling
  // link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(system_error_text(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked. If 4096 of 10000 go out, the next round starts at
  // offset 4096 with 5904 left. A call interrupted before it wrote anything is simply repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(system_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (::close(fd) != 0) return fail(system_error_text(errno));
  return {};
}

// The staging folder beside the target; removed with whatever it holds when the install ends.
class Staging {
 public:
  // An empty root_ means create did not succeed and there is nothing to remove. After an exchange
  // the folder holds the old version, which is deleted here. Errors are dropped, as a destructor
  // has no one to return them to.
  ~Staging() {
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }
  // Creates "{plugins_dir}/.install-XXXXXX/plugin": the plugin's files sit one level deeper
  // than a plugin folder, so no plugin scan takes the staging folder for a plugin.
  Result<void> create(const fs::path& plugins_dir) {
    // mkdtemp replaces the X's inside this string. The folder lies in plugins_dir so that the
    // final rename stays on one file system; rename cannot cross to another.
    std::string pattern = (plugins_dir / ".install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(system_error_text(errno));
    // Set after success alone, so the destructor cannot be pointed at a path this object did not
    // create.
    root_ = pattern;
    return {};
  }
  // This just names the path; prepare_stage makes the folder.
  fs::path plugin() const { return root_ / "plugin"; }

 private:
  fs::path root_;
};

// Puts the staged folder in the target's place: an atomic exchange with an existing folder (the
// old version then lies in the staging folder and goes with it), else a plain rename.
Result<void> put_in_place(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  // An error from the status query is treated like an absent target: the rename then runs into the
  // problem and reports its own errno.
  if (ec || status.type() == fs::file_type::not_found) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return fail(system_error_text(errno));
    return {};
  }
  // Both names swap in one step, so the target path is at no moment missing and a reader finds
  // either the old folder or the new one.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL means the file system does not know the exchange flag and ENOSYS that the kernel lacks
  // the call; these two lead to the fallback. Other errors would hit a plain rename as well and
  // are returned.
  if (errno != EINVAL && errno != ENOSYS) return fail(system_error_text(errno));
  // A file system without exchange: move the old folder aside, then the new one in.
  fs::path aside = staged;
  // The name becomes "plugin.old" within the staging folder, so the old version is deleted
  // together with it once the new one is in place.
  aside += ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(system_error_text(errno));
  // Between the two renames the target does not exist. If the second one fails, the old folder is
  // moved back, and errno is saved beforehand because that move may change it.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::rename(aside.c_str(), target.c_str());
    return fail(system_error_text(err));
  }
  return {};
}

// The staging folder starts as a copy of the installed version, so files the new manifest does
// not name stay as they were.
Result<void> prepare_stage(const fs::path& target, const fs::path& stage) {
  std::error_code ec;
  // Two questions are asked: whether anything, even a dangling link, has the name, and whether it
  // leads to a folder. A plain file or a link to nowhere stops the install with the EEXIST text
  // instead of being replaced.
  auto link_status = fs::symlink_status(target, ec);
  if (!ec && link_status.type() != fs::file_type::not_found) {
    if (!fs::is_directory(target, ec))
      return fail(fmt::format("{}: {}", target.string(), system_error_text(EEXIST)));
    // The folder's contents land directly in the stage, not in a sub-folder of it. Links inside
    // are copied as links, so their targets are not pulled in.
    fs::copy(target, stage, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  // create_directory returns false without an error code when the folder already exists, hence the
  // EEXIST text for that case.
  if (!fs::create_directory(stage, ec) || ec) return fail(ec ? ec.message() : system_error_text(EEXIST));
  return {};
}

}  // namespace

// install_one applies this to the manifest's name and uninstall_one to its caller's, both before
// the name is joined to plugins_dir. The dots are compared as whole names, so ".tools" passes. A
// backslash is refused even though POSIX allows it in a file name.
Result<void> check_plugin_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return fail(fmt::format("Invalid plugin name '{}': it must be a single folder name", name));
  return {};
}

boost::asio::awaitable<Result<nlohmann::json>> registry_list_json(std::string registry_url) {
  auto doc = co_await registry_list_document(std::move(registry_url));
  if (!doc) co_return fail(doc.error());
  // The plain json type sorts object keys, so their order in the registry's answer is lost here,
  // while the order of the list stays.
  co_return json_record::to_plain(*doc);
}

boost::asio::awaitable<Result<std::vector<RegistryPlugin>>> list_registry(std::string registry_url) {
  auto doc = co_await registry_list_document(std::move(registry_url));
  if (!doc) co_return fail(doc.error());
  // If the records do not read, the whole call fails; no partial list is returned.
  auto list = json_record::read_record_list<RegistryPlugin>(*doc, "struct RegistryPlugin", kRegistryPluginFields);
  if (!list) co_return fail("error decoding response body: " + list.error());
  co_return std::move(*list);
}

// The text is returned unparsed: an answer that is not JSON is a success here, and install_one
// rejects it when it parses the text.
boost::asio::awaitable<Result<std::string>> fetch_plugin_manifest(std::string github_url) {
  auto ref = parse_github_url(github_url);
  if (!ref) co_return fail(fmt::format("Invalid GitHub URL: {}", github_url));
  const auto manifest_address = plugin_file_url(*ref, "manifest.json");
  if (!manifest_address) co_return fail(fmt::format("Invalid GitHub URL: {}", github_url));
  const std::string& manifest_url = *manifest_address;
  auto manifest_response = co_await get(std::make_shared<const HttpClient>(), manifest_url);
  if (!manifest_response) co_return fail(manifest_response.error());
  if (!success(*manifest_response))
    co_return fail("Failed to download manifest.json: HTTP " + status_text(manifest_response->status));
  if (manifest_response->body_error) co_return fail(body_error_text(manifest_url, *manifest_response->body_error));
  co_return manifest_response->text();
}

// The steps run from registry lookup through manifest and entry script to the optional stylesheet,
// and then to disk. Nothing is written before the downloads are over, so a failure up to there
// leaves plugins_dir as it was.
boost::asio::awaitable<Result<InstallResult>> install_one(std::string name, std::string registry_url,
                                                          fs::path plugins_dir) {
  auto client = std::make_shared<const HttpClient>();

  auto registry = co_await list_registry(registry_url);
  if (!registry) co_return fail(registry.error());
  // Points into *registry, which must therefore stay alive and unchanged while entry is used. With
  // duplicate names the first one wins.
  const RegistryPlugin* entry = nullptr;
  for (const auto& p : *registry)
    if (p.name == name) {
      entry = &p;
      break;
    }
  if (!entry) co_return fail(fmt::format("Plugin '{}' not found in the registry.", name));
  if (entry->github_url.empty()) co_return fail("Plugin has no GitHub URL in the registry.");
  auto ref = parse_github_url(entry->github_url);
  if (!ref) co_return fail(fmt::format("Invalid GitHub URL: {}", entry->github_url));
  auto raw_url = [&](std::string_view file) { return plugin_file_url(*ref, file); };

  // The manifest, kept as the text that arrived.
  auto manifest_text_sent = co_await fetch_plugin_manifest(entry->github_url);
  if (!manifest_text_sent) co_return fail(manifest_text_sent.error());
  // Kept as bytes so that the file on disk is exactly what was sent; writing the parsed value back
  // would change spacing and key order.
  const std::string manifest_bytes = std::move(*manifest_text_sent);
  auto manifest = parse_json_value(manifest_bytes);
  if (!manifest) co_return fail("Invalid manifest.json: " + manifest.error());

  // The manifest names the folder, not the registry: an entry "bam-viewer" whose manifest says
  // "bam" goes to plugins_dir/bam. The registry name steps in when the key is missing or not text.
  // An empty text is not replaced, and the name check refuses it.
  const std::string folder = manifest_text(*manifest, "name").value_or(name);
  const std::string entry_file = manifest_text(*manifest, "entry").value_or("index.js");
  std::optional<std::string> style = manifest_text(*manifest, "style");
  if (auto ok = check_plugin_name(folder); !ok) co_return fail(ok.error());
  // A bad entry path ends the install, as a plugin cannot do without its script; a bad style path
  // is just dropped.
  const auto entry_address = safe_relative(entry_file) ? raw_url(entry_file) : std::nullopt;
  if (!entry_address)
    co_return fail(fmt::format("Invalid entry '{}': it must be a relative path inside the plugin folder", entry_file));
  const auto style_address = style && safe_relative(*style) ? raw_url(*style) : std::nullopt;
  // Keeps the two in step: from here a set style means a set style_address, which the download
  // below dereferences without a test.
  if (!style_address) style.reset();

  const std::string& entry_url = *entry_address;
  auto script = co_await get(client, entry_url);
  if (!script) co_return fail(script.error());
  if (!success(*script)) co_return fail(fmt::format("Failed to download {}: HTTP {}", entry_file, status_text(script->status)));
  if (script->body_error) co_return fail(body_error_text(entry_url, *script->body_error));

  // The stylesheet is optional: any failure leaves it out.
  std::optional<std::string> sheet;
  if (style) {
    auto answer = co_await get(client, *style_address);
    if (answer && success(*answer) && !answer->body_error) sheet = std::move(answer->body);
  }

  const fs::path target = plugins_dir / folder;
  // The lambda carries its own copies because run_blocking runs it apart from this code. Script
  // and stylesheet are moved in, which avoids copying up to 20 MiB each; folder and target are
  // copied, as the result still needs them.
  auto write_all = [plugins_dir, target, folder, entry_file, style, manifest_bytes, body = std::move(script->body),
                    sheet = std::move(sheet)]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(plugins_dir, ec);
    if (ec) return fail("Failed to create plugin directory: " + ec.message());
    // Declared before the first step that can fail after it, so each return below removes the
    // staging folder.
    Staging staging;
    if (auto ok = staging.create(plugins_dir); !ok) return fail("Failed to create plugin directory: " + ok.error());
    const fs::path stage = staging.plugin();
    if (auto ok = prepare_stage(target, stage); !ok) return fail("Failed to create plugin directory: " + ok.error());
    if (auto ok = write_new_file(stage / "manifest.json", manifest_bytes); !ok)
      return fail("Failed to write manifest.json: " + ok.error());
    if (auto ok = write_new_file(stage / entry_file, body); !ok)
      return fail(fmt::format("Failed to write {}: {}", entry_file, ok.error()));
    // A failed write is ignored, as a failed download is. When no sheet arrived, a stylesheet
    // copied from the installed version stays in the stage.
    if (sheet) (void)write_new_file(stage / *style, *sheet);
    // Has to be the last step: until now the work went into the stage and the installed version
    // was not touched.
    if (auto ok = put_in_place(stage, target); !ok)
      return fail(fmt::format("Failed to install plugin '{}': {}", folder, ok.error()));
    return {};
  };
  auto written = co_await run_blocking(std::move(write_all));
  if (!written) co_return fail(written.error());

  InstallResult result;
  result.name = folder;
  result.version = manifest_text(*manifest, "version").value_or("?");
  result.extensions = manifest_extensions(*manifest);
  // The path is as plugins_dir gave it; a relative folder gives a relative location.
  result.location = target.string();
  co_return result;
}

nlohmann::ordered_json registry_plugin_json(const RegistryPlugin& p) {
  return json_record::write_record<RegistryPlugin>(p, kRegistryPluginFields);
}

nlohmann::ordered_json install_result_json(const InstallResult& r) {
  return json_record::write_record<InstallResult>(r, kInstallResultFields);
}

}  // namespace brindlex
