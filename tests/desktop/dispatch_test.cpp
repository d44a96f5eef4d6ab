// The command table and the reading of every command's arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/config.hpp"
#include "desktop/args.hpp"
#include "fake_shell.hpp"
#include "support/temp_home.hpp"

namespace brindlex::desktop {
namespace {

using nlohmann::json;
using test::Desk;

TEST(Dispatch, UnknownNamesAreNotHandled) {
  brindlex::test::TempHome home;
  Desk desk;
  // Names are matched exactly: wrong case, a trailing space or a missing last letter is enough to
  // miss. Built-in plugin commands are not in this table either.
  for (const char* name : {"", "GET_SSH_CONFIG", "get_ssh_config ", "get_ssh_confi", "plugin:event|listen",
                           "aaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaa"}) {
    auto c = desk(name);
    EXPECT_FALSE(c.handled) << name;
  }
  EXPECT_TRUE(is_command("aws_set_bucket"));
  EXPECT_TRUE(is_command("move_to_tray"));
}

TEST(Dispatch, ArgumentsAreReadPerCommandBeforeItRuns) {
  brindlex::test::TempHome home;
  Desk desk;
  // What load gives before any command has run, kept to show at the end that the refused calls
  // changed nothing.
  const std::string before = AppConfig::load().to_json().dump();
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // Each message names the argument and the command. Keys are matched in camel case, so
  // plugin_name counts as missing, and an array in place of an object has no keys at all. When
  // several arguments are missing, as in aws_connect with an empty object, only the first is
  // reported. A field missing inside config is named by itself, without the "command ... missing
  // required key" wording.
  const Case cases[] = {
      {"set_mcp_port", json::object(), "invalid args `port` for command `set_mcp_port`: command set_mcp_port missing required key port"},
      {"set_mcp_port", {{"port", 70000}}, "invalid args `port` for command `set_mcp_port`: invalid value: integer `70000`, expected u16"},
      {"set_mcp_port", {{"port", -1}}, "invalid args `port` for command `set_mcp_port`: invalid value: integer `-1`, expected u16"},
      {"set_mcp_port", {{"port", "47900"}}, "invalid args `port` for command `set_mcp_port`: invalid type: string \"47900\", expected u16"},
      {"set_mcp_port", {{"port", nullptr}}, "invalid args `port` for command `set_mcp_port`: invalid type: null, expected u16"},
      {"set_mcp_port", json::array({1}), "invalid args `port` for command `set_mcp_port`: command set_mcp_port missing required key port"},
      {"set_github_repo", {{"repo", 5}}, "invalid args `repo` for command `set_github_repo`: invalid type: integer `5`, expected a string"},
      {"set_github_repo", json::object(), "invalid args `repo` for command `set_github_repo`: command set_github_repo missing required key repo"},
      {"set_registry_url", {{"url", true}}, "invalid args `url` for command `set_registry_url`: invalid type: boolean `true`, expected a string"},
      {"set_per_pipeline_repo", {{"value", "true"}}, "invalid args `value` for command `set_per_pipeline_repo`: invalid type: string \"true\", expected a boolean"},
      {"set_per_pipeline_repo", {{"value", 1}}, "invalid args `value` for command `set_per_pipeline_repo`: invalid type: integer `1`, expected a boolean"},
      {"save_ssh_config", json::object(), "invalid args `config` for command `save_ssh_config`: command save_ssh_config missing required key config"},
      {"save_ssh_config", {{"config", "x"}}, "invalid args `config` for command `save_ssh_config`: invalid type: string \"x\", expected struct SshConfigDto"},
      {"save_ssh_config", {{"config", {{"host", "h"}, {"port", 22}, {"user", "u"}}}}, "invalid args `config` for command `save_ssh_config`: missing field `repo_path`"},
      {"uninstall_plugin", {{"plugin_name", "x"}}, "invalid args `pluginName` for command `uninstall_plugin`: command uninstall_plugin missing required key pluginName"},
      {"install_plugin", {{"plugin_name", "x"}}, "invalid args `pluginName` for command `install_plugin`: command install_plugin missing required key pluginName"},
      {"update_plugin", {{"pluginName", 3}}, "invalid args `pluginName` for command `update_plugin`: invalid type: integer `3`, expected a string"},
      {"aws_connect", {{"accessKey", "a"}, {"region", "r"}}, "invalid args `secretKey` for command `aws_connect`: command aws_connect missing required key secretKey"},
      {"aws_connect", json::object(), "invalid args `accessKey` for command `aws_connect`: command aws_connect missing required key accessKey"},
      {"aws_set_bucket", {{"bucket", nullptr}}, "invalid args `bucket` for command `aws_set_bucket`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = desk(c.command, c.args);
    // A bad argument still counts as handled: the command was found, and the refusal is its
    // answer.
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.answer.ok);
    EXPECT_EQ(r.answer.text, c.error);
  }
  // Nothing ran: the settings file was never written.
  EXPECT_FALSE(std::filesystem::exists(AppConfig::config_path()));
  EXPECT_EQ(AppConfig::load().to_json().dump(), before);
}

TEST(Dispatch, BytesPayloadIsRefusedPerKey) {
  brindlex::test::TempHome home;
  Desk desk;
  // dispatch is called directly because the Desk helper can only send JSON. The callback holds p
  // by reference, which holds good here since the test waits for the answer before p goes out of
  // scope.
  std::promise<Answer> p;
  ASSERT_TRUE(dispatch(desk.ctx, "set_github_repo", Args{std::nullopt}, [&](Answer a) { p.set_value(a); }));
  EXPECT_EQ(p.get_future().get().text,
            "invalid args `repo` for command `set_github_repo`: command set_github_repo expected a value for key repo "
            "but the IPC call used a bytes payload");
}

TEST(Dispatch, MoveToTrayHidesAndIgnoresExtraKeys) {
  brindlex::test::TempHome home;
  Desk desk;
  auto r = desk("move_to_tray", {{"unused", 1}});
  EXPECT_TRUE(r.answer.ok);
  EXPECT_EQ(r.answer.text, "null");
  EXPECT_EQ(desk.shell.hides, 1);
  // The shell's error text must come back unchanged as the command's answer.
  desk.shell.hide_error = "cannot hide";
  r = desk("move_to_tray");
  EXPECT_FALSE(r.answer.ok);
  EXPECT_EQ(r.answer.text, "cannot hide");
}

TEST(SshConfigDto, PortRules) {
  struct Case {
    json port;
    // Empty where a refusal with the text in error is expected.
    std::optional<int> value;
    std::string error;
  };
  // Strings are trimmed, a blank one means 22, and one leading plus is accepted, but a space
  // between digits is not. Numbers must be integers from 0 to 65535, so 22.0 is refused although
  // it is whole. The wording depends on the form: the string "65536" is an "invalid port" that
  // quotes its input, while the number 65536 is "out of range".
  const Case cases[] = {
      {"", 22, ""},          {"   ", 22, ""},     {" 2222 ", 2222, ""}, {"+22", 22, ""},
      {0, 0, ""},            {65535, 65535, ""},  {"-22", {}, "invalid port: -22"},
      {"22a", {}, "invalid port: 22a"},           {"65536", {}, "invalid port: 65536"},
      {"2 2", {}, "invalid port: 2 2"},           {"+", {}, "invalid port: +"},
      {65536, {}, "port out of range"},           {-1, {}, "port out of range"},
      {22.0, {}, "port out of range"},            {nullptr, {}, "invalid port: null"},
      {true, {}, "invalid port: true"},           {json::array({22}), {}, "invalid port: [22]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.dump());
    auto r = deserialize_port(c.port);
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SshConfigDto, ObjectsAndArraysInFieldOrder) {
  // The unknown key extra is ignored, and the fields left out take their defaults: "password" as
  // the method, "ssh" as the connection type and an empty password.
  auto full = read_ssh_config({{"host", "h"}, {"port", "22"}, {"user", "u"}, {"repo_path", "/r"}, {"extra", 1}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->auth_method, "password");
  EXPECT_EQ(full->connection_type, "ssh");
  EXPECT_EQ(full->password, "");

  // Elements are read by position: host, port, user, method, password, key path, repo path. Seven
  // are enough because the two fields after them have defaults; connection_type comes out as
  // "ssh".
  auto arr = read_ssh_config(json::array({"h", 2200, "u", "key", "", "/k", "/r"}));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->port, 2200);
  EXPECT_EQ(arr->key_path, "/k");
  EXPECT_EQ(arr->connection_type, "ssh");
  // Three elements are too few and ten are more than the nine fields, and each case has its own
  // wording.
  EXPECT_EQ(read_ssh_config(json::array({"h", 22, "u"})).error(),
            "invalid length 3, expected struct SshConfigDto with 9 elements");
  EXPECT_EQ(read_ssh_config(json::array({"h", 22, "u", "", "", "", "", "", "", ""})).error(),
            "invalid length 10, expected fewer elements in array");
  // A null host is a type error; it is neither treated as missing nor replaced by a default.
  EXPECT_EQ(read_ssh_config({{"host", nullptr}, {"port", 22}, {"user", "u"}, {"repo_path", "/r"}}).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_ssh_config(5).error(), "invalid type: integer `5`, expected struct SshConfigDto");
}

}  // namespace
}  // namespace brindlex::desktop
