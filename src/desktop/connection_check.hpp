#pragma once
// The setup page's connection test: a `true` run on the analysis machine through the same SSH
// layer as the tools (and its host-key rule), with the cause of a failure named for the user.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "desktop/args.hpp"
#include "desktop/commands.hpp"
#include "ssh/failure.hpp"

namespace brindlex::desktop {

// "unreachable", "refused", "host key", "authentication" or "failed" for what the SSH layer
// said when nothing ran.
std::string_view connection_cause(const RemoteFailure& failure);

// A key path as the user may type it: a leading "~/" is this user's home folder.
std::string expand_key_path(std::string_view path);

// The page's record put into the settings: host, port, user, repo path, connection type, cloud
// provider and the login (a password field holding the mask keeps the stored password).
void apply_ssh_record(AppConfig& settings, const SshConfigDto& record);

// {"ok": true} or {"ok": false, "cause": connection_cause, "error": the SSH layer's text}.
boost::asio::awaitable<Answer> test_ssh_connection(SshConfigDto record);
// The same for a record as the window command reads it (an argument error answers as such).
boost::asio::awaitable<Answer> test_ssh_connection_of(Result<SshConfigDto> record);

// The key file the user picks in the system's file chooser, opened in ~/.ssh: its path, or null.
Answer pick_key_file(ShellServices& shell);

}  // namespace brindlex::desktop
