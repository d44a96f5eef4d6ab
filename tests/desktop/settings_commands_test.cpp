/*
 * Sends the settings commands through the Desk dispatcher and compares their answers with what
 * AppConfig::load() or the raw file then shows. Each test creates a TempHome before its Desk, so
 * the settings it reads and writes are its own. The first two tests follow values through save and
 * reload, including the password mask and the registry list. The last two make saving impossible
 * in different ways and check that the error is reported and nothing stored is lost.
 */
#include "desktop/settings_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.hpp"
#include "fake_shell.hpp"
#include "support/temp_home.hpp"

namespace brindlex::desktop {
namespace {

using nlohmann::json;
using test::Desk;

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
// failed command therefore still reaches json::parse, which throws on plain error text and ends
// the test.
json value(const test::Call& c) {
  EXPECT_TRUE(c.handled);
  EXPECT_TRUE(c.answer.ok) << c.answer.text;
  return json::parse(c.answer.text);
}

TEST(SettingsCommands, SshRecordRoundTripKeepsTheStoredPasswordBehindTheMask) {
  brindlex::test::TempHome home;
  Desk desk;
  AppConfig c;
  c.ssh_host = "old";
  c.ssh_auth = SshAuth::password("s3cret");
  c.aws_instance_id = "i-1";
  ASSERT_TRUE(c.save());

  auto got = value(desk("get_ssh_config"));
  EXPECT_EQ(got["password"], std::string(kPasswordMask));
  EXPECT_EQ(got["host"], "old");
  // Field order as sent to the page.
  EXPECT_EQ(json::parse(desk("get_ssh_config").answer.text).size(), 9u);
  // The raw text is checked because a parsed json object sorts its keys and loses the order in
  // which they were sent.
  EXPECT_TRUE(desk("get_ssh_config").answer.text.starts_with(R"({"host":"old","port":22,"user":"","auth_method":"password","password":")"));
  // Searches the whole answer, so the stored password may not appear under some other field
  // either.
  EXPECT_EQ(desk("get_ssh_config").answer.text.find("s3cret"), std::string::npos);

  // Saving the record back as received keeps the password; a new one replaces it.
  got["host"] = "new";
  got["repo_path"] = "/work";
  got["connection_type"] = "cloud";
  got["cloud_provider"] = "aws";
  EXPECT_EQ(desk("save_ssh_config", {{"config", got}}).answer.text, "null");
  auto saved = AppConfig::load();
  EXPECT_EQ(saved.ssh_host, "new");
  // The record came back with the mask in its password field. The save must read that as
  // "unchanged" and keep s3cret, not store the mask itself.
  EXPECT_EQ(saved.ssh_auth, SshAuth::password("s3cret"));
  EXPECT_EQ(saved.connection_type, "cloud");
  // The test sets this only in the original settings, so its survival shows that saving the SSH
  // record does not reset the rest of the file.
  EXPECT_EQ(saved.aws_instance_id, "i-1");
  got["password"] = "other";
  desk("save_ssh_config", {{"config", got}});
  EXPECT_EQ(AppConfig::load().ssh_auth, SshAuth::password("other"));

  // Key and agent; a capitalised method is the password variant.
  got["auth_method"] = "key";
  // The record still carries the password "other" from the previous step, so this also shows that
  // the method decides which field is stored.
  got["key_path"] = "/home/u/.ssh/id";
  desk("save_ssh_config", {{"config", got}});
  EXPECT_EQ(AppConfig::load().ssh_auth, SshAuth::key("/home/u/.ssh/id"));
  auto key_view = value(desk("get_ssh_config"));
  EXPECT_EQ(key_view["auth_method"], "key");
  EXPECT_EQ(key_view["password"], "");
  // Methods are matched by exact case, and one that is not recognised falls back to the password
  // variant. "Agent" with "pw" is therefore stored as a password, while "agent" below selects the
  // agent and ignores the same "pw".
  got["auth_method"] = "Agent";
  got["password"] = "pw";
  desk("save_ssh_config", {{"config", got}});
  EXPECT_EQ(AppConfig::load().ssh_auth, SshAuth::password("pw"));
  got["auth_method"] = "agent";
  desk("save_ssh_config", {{"config", got}});
  EXPECT_EQ(AppConfig::load().ssh_auth, SshAuth::agent());
}

TEST(SettingsCommands, GithubRepoRegistryAndFlags) {
  brindlex::test::TempHome home;
  Desk desk;
  EXPECT_EQ(desk("set_github_repo", {{"repo", "   "}}).answer.text, "Repository name cannot be empty.");
  // The blank name is refused before anything is saved, so not even a settings file has been
  // created.
  EXPECT_FALSE(std::filesystem::exists(AppConfig::config_path()));
  desk("set_github_repo", {{"repo", "  me/pipes "}});
  EXPECT_EQ(value(desk("get_github_repo")), "me/pipes");

  // Taken as a baseline because the list may already hold default addresses; the later size check
  // counts from it.
  const auto urls_before = AppConfig::load().registry_urls;
  for (const char* bad : {"http://registry.example.org", "ftp://x", "", "registry.example.org", "https://"})
    EXPECT_EQ(desk("set_registry_url", {{"url", bad}}).answer.text,
              "The registry address must start with https:// (http:// only for 127.0.0.1 or localhost).")
        << bad;
  EXPECT_EQ(AppConfig::load().registry_urls, urls_before);
  EXPECT_EQ(desk("set_registry_url", {{"url", "http://127.0.0.1:9000"}}).answer.text, "null");
  EXPECT_EQ(desk("set_registry_url", {{"url", "https://reg.example.org"}}).answer.text, "null");
  desk("set_registry_url", {{"url", "http://127.0.0.1:9000"}});
  auto c = AppConfig::load();
  EXPECT_EQ(c.registry_url, "http://127.0.0.1:9000");
  ASSERT_EQ(c.registry_urls.size(), urls_before.size() + 2);
  EXPECT_EQ(c.registry_urls[0], "https://reg.example.org");
  EXPECT_EQ(c.registry_urls[1], "http://127.0.0.1:9000");
  EXPECT_EQ(value(desk("get_registry_url")), "http://127.0.0.1:9000");

  EXPECT_EQ(value(desk("get_per_pipeline_repo")), false);
  desk("set_per_pipeline_repo", {{"value", true}});
  EXPECT_EQ(value(desk("get_per_pipeline_repo")), true);

  c = AppConfig::load();
  c.github_token = "tok";
  ASSERT_TRUE(c.save());
  EXPECT_EQ(desk("clear_github_token").answer.text, "null");
  EXPECT_FALSE(AppConfig::load().github_token);
  // A cleared token is written as an explicit null; the key is not dropped from the file.
  EXPECT_NE(brindlex::test::read_file(AppConfig::config_path()).find("\"github_token\": null"), std::string::npos);
}

TEST(SettingsCommands, FailedSaveAnswersTheFileError) {
  brindlex::test::TempHome home;
  Desk desk;
  // A file where the settings directory belongs.
  std::filesystem::create_directories(home.app_dir().parent_path());
  // With a plain file at this path, the settings directory cannot be created, so each save in the
  // loop has to fail.
  brindlex::test::write_file(home.app_dir(), "x");
  for (auto [cmd, args] : std::initializer_list<std::pair<const char*, json>>{
           {"set_github_repo", {{"repo", "r"}}},
           {"set_per_pipeline_repo", {{"value", true}}},
           {"clear_github_token", json::object()},
           {"set_registry_url", {{"url", "https://r.example.org"}}}}) {
    auto r = desk(cmd, args);
    EXPECT_FALSE(r.answer.ok) << cmd;
    EXPECT_FALSE(r.answer.text.empty());
  }
  // Reading still works and gives the default, so the refused change to "r" has not taken effect.
  EXPECT_EQ(value(desk("get_github_repo")), AppConfig{}.github_repo);
}


TEST(SettingsCommands, SaveOverAnUnreadableSettingsFileFailsAndLeavesIt) {
  brindlex::test::TempHome home;
  Desk desk;
  // The text ends after a comma without its closing brace, so it does not parse, although it holds
  // values a user would want to recover.
  const std::string broken = R"({"ssh_host": "kept", "ssh_auth": {"type": "password", "password": "s3cret"},)";
  std::filesystem::create_directories(AppConfig::config_path().parent_path());
  brindlex::test::write_file(AppConfig::config_path(), broken);
  // Reading succeeds despite the broken file. Only the save below is refused, because writing
  // would replace content that could not be read.
  auto got = value(desk("get_ssh_config"));
  got["host"] = "new";
  auto saved = desk("save_ssh_config", {{"config", got}});
  EXPECT_FALSE(saved.answer.ok);
  EXPECT_NE(saved.answer.text.find(AppConfig::config_path().string()), std::string::npos) << saved.answer.text;
  EXPECT_NE(saved.answer.text.find("to start again from the defaults"), std::string::npos) << saved.answer.text;
  // The file must stay identical byte for byte, so that it can still be repaired by hand.
  EXPECT_EQ(brindlex::test::read_file(AppConfig::config_path()), broken);
}

}  // namespace
}  // namespace brindlex::desktop
