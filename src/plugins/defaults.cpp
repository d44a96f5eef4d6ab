// The default plugins a desktop start installs when the plugins folder lacks them.
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <system_error>

#include "core/config.hpp"
#include "plugins/installer.hpp"

namespace brindlex {

namespace fs = std::filesystem;

// The list is built on the first call and lives until the process ends, so callers may keep the
// reference. install_missing_defaults follows this order.
const std::vector<std::string>& default_plugin_names() {
  static const std::vector<std::string> names{
      "vcf-viewer",   "bam-viewer",   "bcf-viewer",   "bed-viewer", "cram-viewer", "csv-viewer", "fasta-viewer",
      "fastq-viewer", "gff-viewer",   "hdf5-viewer",  "image-viewer", "pdf-viewer", "text-viewer",
  };
  return names;
}

boost::asio::awaitable<std::vector<DefaultInstallFailure>> install_missing_defaults(std::string registry_url,
                                                                                   fs::path plugins_dir,
                                                                                   std::ostream& err) {
  std::error_code ec;
  fs::create_directories(plugins_dir, ec);  // a failure shows in the installs' own errors

  // Anything under the name counts as present, even a plain file; a dangling link does not.
  std::vector<std::string> missing;
  // What is missing is settled before the first download, so nothing an install writes can change
  // the list halfway.
  for (const auto& name : default_plugin_names()) {
    struct stat st {};
    if (::stat((plugins_dir / name).c_str(), &st) != 0) missing.push_back(name);
  }

  std::vector<DefaultInstallFailure> failures;
  // One install finishes before the next starts, and each one fetches the registry list afresh
  // through install_one. A failure is noted and the loop goes on.
  for (const auto& name : missing) {
    auto result = co_await install_one(name, registry_url, plugins_dir);
    if (result) {
      err << fmt::format("auto-installed plugin '{}' v{}\n", result->name, result->version) << std::flush;
    } else {
      err << fmt::format("failed to auto-install plugin '{}': {}\n", name, result.error()) << std::flush;
      failures.push_back({name, result.error()});
    }
  }
  co_return failures;
}

bool claim_default_install() {
  static std::atomic<bool> claimed{false};
  // exchange hands back the old value: the first caller gets false and so claims, later ones get
  // true. Being one atomic step, it cannot let two threads both win. The claim is not given back
  // when installs fail.
  return !claimed.exchange(true);
}

boost::asio::awaitable<void> auto_install_defaults() {
  if (!claim_default_install()) co_return;
  const AppConfig settings = AppConfig::load();
  co_await install_missing_defaults(settings.registry_url, settings.full_plugins_dir(), std::cerr);
}

}  // namespace brindlex
