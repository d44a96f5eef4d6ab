/*
 * Maps a command name from the page to the function that carries it out. A constant table gives
 * each name one of two kinds of body: a plain function that runs inside the dispatch call, or a
 * coroutine started on the shell's runtime. Arguments are read by the table's small lambdas, so
 * the commands themselves receive typed values or the error from reading them. Either way the
 * outcome leaves through the reply callback the caller passed in.
 */
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

#include "desktop/args.hpp"
#include "desktop/commands.hpp"
#include "desktop/device_login.hpp"
#include "desktop/mcp_commands.hpp"
#include "desktop/settings_commands.hpp"
#include "desktop/plugin_commands.hpp"
#include "desktop/cloud_commands.hpp"
#include "desktop/connection_check.hpp"

namespace asio = boost::asio;

namespace brindlex::desktop {
namespace {

using MainBody = Answer (*)(CommandContext&, const Args&);
using TaskBody = asio::awaitable<Answer> (*)(CommandContext&, Args);

// Each table row sets exactly one of the two bodies; dispatch tests main first and takes task for
// granted when main is null.
struct Command {
  std::string_view name;
  MainBody main = nullptr;  // runs in the dispatcher's call, on the main thread
  TaskBody task = nullptr;  // runs on the shell's runtime
};

// Runs `body` with the read argument, or answers the argument error.
template <class T, class F>
Answer with(const Result<T>& arg, F body) {
  // The body is reached only with a value present, so it may take the argument as valid.
  if (!arg) return Answer::error(arg.error());
  return body(*arg);
}

// The lambdas capture nothing, which lets them turn into the plain function pointers of the table.
// The void casts quiet warnings in rows that use neither parameter.
#define MAIN(expr) [](CommandContext& ctx, const Args& args) -> Answer { (void)ctx; (void)args; return expr; }
// Args is taken by value because the coroutine goes on after dispatch has returned; ctx stays a
// reference and must outlive the task.
#define TASK(expr) [](CommandContext& ctx, Args args) -> asio::awaitable<Answer> { (void)ctx; (void)args; co_return co_await expr; }

// The size must equal the number of rows: a spare slot would have an empty name and bring
// kShortest down to 0. In clear_github_token the comma matters, as the pollers are cancelled
// before the token is cleared and a waiting sign-in does not put one back. The two plugin rows
// that share install_plugin differ only in the name used for argument errors.
constexpr std::array<Command, 35> kCommands{{
    {"get_mcp_status", MAIN(get_mcp_status(ctx.state))},
    {"set_mcp_port",
     MAIN(with(arg_u16(args, "set_mcp_port", "port"), [&](std::uint16_t p) { return set_mcp_port(ctx.state, p); }))},
    {"rotate_mcp_token", MAIN(rotate_mcp_token(ctx.state))},
    {"register_mcp", MAIN(register_mcp(ctx.state))},
    {"get_mcp_clients", MAIN(get_mcp_clients())},
    {"get_ssh_config", MAIN(get_ssh_config())},
    {"save_ssh_config",
     MAIN(with(arg_ssh_config(args, "save_ssh_config", "config"), [](const SshConfigDto& c) { return save_ssh_config(c); }))},
    {"test_ssh_connection", nullptr,
     TASK(test_ssh_connection_of(arg_ssh_config(args, "test_ssh_connection", "config")))},
    {"pick_key_file", MAIN(pick_key_file(ctx.shell))},
    {"get_github_repo", MAIN(get_github_repo())},
    {"set_github_repo", MAIN(with(arg_text(args, "set_github_repo", "repo"), [](const std::string& r) { return set_github_repo(r); }))},
    {"get_registry_url", MAIN(get_registry_url())},
    {"set_registry_url", MAIN(with(arg_text(args, "set_registry_url", "url"), [](const std::string& u) { return set_registry_url(u); }))},
    {"get_per_pipeline_repo", MAIN(get_per_pipeline_repo())},
    {"set_per_pipeline_repo",
     MAIN(with(arg_bool(args, "set_per_pipeline_repo", "value"), [](bool v) { return set_per_pipeline_repo(v); }))},
    {"clear_github_token", MAIN((ctx.login.cancel_all(), clear_github_token()))},
    {"start_github_login", nullptr, TASK(ctx.login.start(ctx.shell))},
    {"get_github_username", nullptr, TASK(get_github_username())},
    {"list_registry_plugins", nullptr, TASK(list_registry_plugins())},
    {"install_plugin", nullptr, TASK(install_plugin(arg_text(args, "install_plugin", "pluginName")))},
    {"update_plugin", nullptr, TASK(install_plugin(arg_text(args, "update_plugin", "pluginName")))},
    {"uninstall_plugin",
     MAIN(with(arg_text(args, "uninstall_plugin", "pluginName"), [](const std::string& n) { return uninstall_plugin(n); }))},
    {"list_installed_plugins", MAIN(list_installed_plugins())},
    {"aws_connect", nullptr, TASK(aws_connect(arg_text(args, "aws_connect", "accessKey"),
                                              arg_text(args, "aws_connect", "secretKey"),
                                              arg_text(args, "aws_connect", "region")))},
    {"aws_reverify", nullptr, TASK(aws_reverify())},
    {"aws_get_config", MAIN(aws_get_config())},
    {"aws_provision", nullptr, TASK(aws_provision())},
    {"aws_vm_status", MAIN(aws_vm_status())},
    {"aws_vm_state", nullptr, TASK(aws_vm_state())},
    {"aws_start_vm", nullptr, TASK(aws_start_vm())},
    {"aws_stop_vm", nullptr, TASK(aws_stop_vm())},
    {"aws_teardown", nullptr, TASK(aws_teardown())},
    {"aws_list_buckets", nullptr, TASK(aws_list_buckets())},
    {"aws_set_bucket", MAIN(with(arg_text(args, "aws_set_bucket", "bucket"), [](const std::string& b) { return aws_set_bucket(b); }))},
    {"move_to_tray", MAIN(Answer::from(ctx.shell.hide_window()))},
}};

#undef MAIN
#undef TASK

// Worked out at compile time from the table, at present 11 (aws_connect) and 22
// (list_installed_plugins), so a name outside that range is turned away without a scan.
constexpr auto kShortest = std::ranges::min(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();
constexpr auto kLongest = std::ranges::max(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();

// The pointer leads into the constant table and stays valid for the whole run; null means an
// unknown name.
const Command* find(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  for (const auto& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool is_command(std::string_view name) { return find(name) != nullptr; }

// False means the name is unknown and reply was not called, so the caller has to answer. True
// means a main body has already replied, or a task will do so later.
bool dispatch(CommandContext& ctx, std::string_view name, const Args& args, Reply reply) {
  const Command* c = find(name);
  if (!c) return false;
  if (c->main) {
    reply(c->main(ctx, args));
    return true;
  }
  // The completion handler runs on the runtime, not in this call, so reply must cope with another
  // thread. The name is copied because the view may be gone by then.
  asio::co_spawn(ctx.shell.runtime(), c->task(ctx, args),
                 [reply = std::move(reply), name = std::string(name)](std::exception_ptr e, Answer a) {
                   // After an exception the answer holds nothing useful, so it is replaced by an
                   // error that names the command and leaves out the exception's text.
                   if (e) a = Answer::error(fmt::format("{} failed unexpectedly", name));
                   reply(std::move(a));
                 });
  return true;
}

}  // namespace brindlex::desktop
