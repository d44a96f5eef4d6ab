/*
 * Reads and writes the saved settings for the window, with no copy held between calls. Setters
 * check their input, change a freshly loaded record and pass it to one helper that turns the
 * outcome of saving into an Answer.
 */
#include "desktop/settings_commands.hpp"

#include <boost/url/parse.hpp>

#include "core/config.hpp"
#include "desktop/connection_check.hpp"

namespace brindlex::desktop {
namespace {

Answer save(const AppConfig& config) {
  auto r = config.save();
  return r ? Answer::null() : Answer::error(r.error());
}

}  // namespace

Answer get_ssh_config() { return Answer::value(to_json(ssh_config_from(AppConfig::load()))); }

Answer save_ssh_config(const SshConfigDto& d) {
  AppConfig c = AppConfig::load();
  // Applied on top of the stored record, which is what lets a masked password keep its saved
  // value.
  apply_ssh_record(c, d);
  return save(c);
}

Answer get_github_repo() { return Answer::value(AppConfig::load().github_repo); }

Answer set_github_repo(std::string_view repo) {
  // Spaces around the name are dropped before the test, so a name of blanks alone counts as empty.
  std::string name = trim(repo);
  if (name.empty()) return Answer::error("Repository name cannot be empty.");
  AppConfig c = AppConfig::load();
  c.github_repo = std::move(name);
  return save(c);
}

Answer get_registry_url() { return Answer::value(AppConfig::load().registry_url); }

Result<void> check_registry_url(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  // A parsable address without a host is refused too, whatever its scheme.
  if (u && u->has_authority() && !u->host().empty()) {
    if (u->scheme() == "https") return {};
    // An IPv6 host comes back in its brackets, hence the bracketed form in the comparison.
    const std::string host = u->host();
    const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
    if (u->scheme() == "http" && loopback) return {};
  }
  return std::unexpected(
      std::string("The registry address must start with https:// (http:// only for 127.0.0.1 or localhost)."));
}

Answer set_registry_url(const std::string& url) {
  if (auto ok = check_registry_url(url); !ok) return Answer::error(ok.error());
  AppConfig c = AppConfig::load();
  c.registry_url = url;
  // A new address goes to the front of the known ones; one already listed keeps its place, so no
  // duplicates are added.
  if (std::find(c.registry_urls.begin(), c.registry_urls.end(), url) == c.registry_urls.end())
    c.registry_urls.insert(c.registry_urls.begin(), url);
  return save(c);
}

Answer get_per_pipeline_repo() { return Answer::value(AppConfig::load().per_pipeline_repo); }

Answer set_per_pipeline_repo(bool value) {
  AppConfig c = AppConfig::load();
  c.per_pipeline_repo = value;
  return save(c);
}

Answer clear_github_token() {
  AppConfig c = AppConfig::load();
  c.github_token.reset();
  return save(c);
}

}  // namespace brindlex::desktop
