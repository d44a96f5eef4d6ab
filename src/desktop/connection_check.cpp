/*
 * Tries out an SSH record from the page before it is saved. apply_ssh_record lays the record over
 * the loaded settings in memory, the command true is run on the resulting target, and
 * connection_cause sorts a failure into a short word for the page. A failed login is still a
 * successful answer, with ok set to false; error answers are kept for arguments that could not be
 * read.
 */
#include "desktop/connection_check.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ssh/remote.hpp"

namespace brindlex::desktop {

std::string_view connection_cause(const RemoteFailure& failure) {
  if (failure.kind == SshFailureKind::refused) return "refused";
  const std::string& m = failure.text;
  auto has = [&](std::string_view part) { return m.find(part) != std::string::npos; };
  // The order matters where a text matches twice: "TCP connect failed: Connection refused" counts
  // as refused, not unreachable.
  if (has("Host key verification failed")) return "host key";
  if (has("auth failed") || has("Authentication failed") || has("authentication")) return "authentication";
  if (has("Connection refused")) return "refused";
  if (has("DNS resolve failed") || has("No address resolved") || has("TCP connect failed")) return "unreachable";
  return "failed";
}

std::string expand_key_path(std::string_view path) {
  const char* home = std::getenv("HOME");
  // Dropping only the tilde keeps the slash: with HOME=/home/u, ~/.ssh becomes /home/u/.ssh. Forms
  // such as ~other/x stay unchanged, as does the path when HOME is unset or empty.
  if (path.starts_with("~/") && home != nullptr && *home != '\0') return std::string(home) + std::string(path.substr(1));
  return std::string(path);
}

void apply_ssh_record(AppConfig& c, const SshConfigDto& d) {
  c.ssh_host = d.host;
  c.ssh_port = d.port;
  c.ssh_user = d.user;
  c.repo_path = d.repo_path;
  c.connection_type = d.connection_type;
  c.cloud_provider = d.cloud_provider;
  if (d.auth_method == "key") {
    c.ssh_auth = SshAuth::key(expand_key_path(d.key_path));
  } else if (d.auth_method == "agent") {
    c.ssh_auth = SshAuth::agent();
  } else {
    // The page only ever holds the mask; sending it back means "unchanged".
    const auto* stored = c.ssh_auth.as_password();
    // stored points into the value being replaced; the new login is built from it before the
    // assignment.
    if (d.password == kPasswordMask && stored) c.ssh_auth = SshAuth::password(stored->password);
    else c.ssh_auth = SshAuth::password(d.password);
  }
}

boost::asio::awaitable<Answer> test_ssh_connection(SshConfigDto record) {
  // The settings as saving the record would leave them: the login the tools would then use.
  AppConfig settings = AppConfig::load();
  apply_ssh_record(settings, record);
  const SshTarget target = settings.ssh_target();
  auto ran = co_await remote::run(target, "true");
  // Logging in is not enough: the remote side must also run the command and end with status 0.
  if (ran && ran->exit_status == 0) co_return Answer::value({{"ok", true}});
  nlohmann::ordered_json failed{{"ok", false}};
  if (!ran) {
    failed["cause"] = connection_cause(ran.error());
    failed["error"] = ran.error().text;
  } else {
    // The login shell took the command and would not run it.
    failed["cause"] = "refused";
    failed["error"] = ran->output.empty() ? "the command `true` ended with status " + std::to_string(ran->exit_status)
                                          : ran->output;
  }
  co_return Answer::value(failed);
}

boost::asio::awaitable<Answer> test_ssh_connection_of(Result<SshConfigDto> record) {
  if (!record) co_return Answer::error(record.error());
  co_return co_await test_ssh_connection(std::move(*record));
}

Answer pick_key_file(ShellServices& shell) {
  auto picked = shell.pick_file("Choose your SSH private key", expand_key_path("~/.ssh"));
  if (!picked) return Answer::error(picked.error());
  // Cancelling gives null, so the page can tell it from a chooser that failed.
  return *picked ? Answer::value(**picked) : Answer::null();
}

}  // namespace brindlex::desktop
