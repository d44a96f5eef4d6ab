#include "core/config.hpp"
#include "support/source_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <cstdlib>
#include <thread>

#include "support/temp_home.hpp"

namespace brindlex {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string golden(const std::string& name) {
  const fs::path dir = test::source_path("tests/core/golden");
  const fs::path p = dir / name;
  if (!fs::exists(p)) ADD_FAILURE() << "missing golden file " << p;
  return test::read_file(p);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<fs::path> broken_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.json.broken-")) out.push_back(e.path());
  return out;
}

// Every field away from its default, with texts that need JSON escaping and non-ASCII.
AppConfig full_record() {
  AppConfig c;
  c.registry_url = "https://registry.example.test";
  c.registry_urls = {"https://registry.example.test", "https://hub.brindlex.org"};
  c.ssh_host = "analysis.lan";
  c.ssh_port = 2222;
  c.ssh_user = "ana";
  c.ssh_auth = SshAuth::key("/home/ana/.ssh/id_ed25519");
  c.repo_path = "/srv/ws/";
  c.pipelines_dir = "pipes";
  c.output_dir = "/data/out";
  c.input_dir = "in";
  c.mcp_registered = true;
  c.github_token = "gho_t\"q\\b";
  c.github_repo = "lab-hub";
  c.per_pipeline_repo = true;
  c.plugins_dir = "/opt/plugins";
  c.mcp_port = 0;
  c.mcp_actual_port = 51234;
  c.connection_type = "cloud";
  c.cloud_provider = "aws";
  c.aws_access_key = "AKIAEXAMPLE";
  c.aws_secret_key = "s3cr\x1ft\ttab\nline\r\b\f";
  c.aws_region = "eu-west-1";
  c.aws_user_name = "Zo\xC3\xAB";
  c.aws_bucket = "bkt";
  c.aws_instance_id = "i-0abc";
  c.aws_sg_id = "sg-1";
  c.aws_key_name = "brindlex-key";
  c.aws_instance_type = "t3.medium";
  c.aws_vm_host = "203.0.113.7";
  c.aws_vm_key_path = "/home/ana/.config/brindlex-app/keys/k.pem";
  return c;
}

// A valid file of the nine required keys whose values all differ from the defaults.
const char* kRequiredOnly = R"({
  "ssh_host": "h1.lan",
  "ssh_port": 2200,
  "ssh_user": "bob",
  "ssh_auth": {"type": "password", "password": "pw"},
  "repo_path": "/ws",
  "pipelines_dir": "p",
  "output_dir": "o",
  "input_dir": "i",
  "mcp_registered": true
})";

class ConfigTest : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path path() const { return home.app_dir() / "config.json"; }
  void write(const std::string& text) { test::write_file(path(), text); }
};

TEST_F(ConfigTest, PathFollowsXdgConfigHomeThenHome) {
  EXPECT_EQ(AppConfig::config_path(), home.path() / ".config" / "brindlex-app" / "config.json");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "xdg").c_str(), 1);
  EXPECT_EQ(AppConfig::config_path(), home.path() / "xdg" / "brindlex-app" / "config.json");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  EXPECT_EQ(AppConfig::config_path(), home.path() / ".config" / "brindlex-app" / "config.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AppConfig::config_path(), home.path() / ".config" / "brindlex-app" / "config.json");
  EXPECT_EQ(settings_dir(), home.path() / ".config" / "brindlex-app");
}

TEST_F(ConfigTest, NoFileGivesDefaults) {
  const AppConfig c = AppConfig::load();
  EXPECT_EQ(c, AppConfig::defaults());
  EXPECT_EQ(c.registry_url, BRINDLEX_DEFAULT_REGISTRY_URL);
  EXPECT_EQ(c.registry_urls, std::vector<std::string>{BRINDLEX_DEFAULT_REGISTRY_URL});
  ASSERT_NE(c.ssh_auth.as_password(), nullptr);
  EXPECT_EQ(c.ssh_auth.as_password()->password, "");
  EXPECT_EQ(c.ssh_host, "");
  EXPECT_EQ(c.ssh_port, 22);
  EXPECT_EQ(c.mcp_port, 47823);
  EXPECT_FALSE(c.github_token);
  EXPECT_FALSE(c.mcp_actual_port);
  EXPECT_EQ(c.github_repo, "brindlex-hub");
  EXPECT_EQ(c.plugins_dir, home.path().string() + "/.local/share/brindlex/plugins");
  EXPECT_EQ(c.full_plugins_dir(), c.plugins_dir);
  EXPECT_FALSE(fs::exists(path())) << "loading never writes";
}

TEST_F(ConfigTest, SavedDefaultsMatchGoldenAndAreOwnerOnly) {
  const mode_t old = ::umask(0);  // the mode must not depend on the umask
  auto r = AppConfig::defaults().save();
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(path()), replace_all(golden("config_defaults.json"), "@HOME@", home.path().string()));
  EXPECT_EQ(file_mode(path()), 0600u);
}

TEST_F(ConfigTest, SavedRecordsMatchGoldenAndLoadBack) {
  const AppConfig full = full_record();
  ASSERT_TRUE(full.save());
  EXPECT_EQ(test::read_file(path()), golden("config_full.json"));
  EXPECT_EQ(AppConfig::load(), full);
  auto from = AppConfig::from_json(full.to_json());
  ASSERT_TRUE(from) << from.error();
  EXPECT_EQ(*from, full);

  AppConfig agent = full;
  agent.ssh_auth = SshAuth::agent();
  agent.registry_urls.clear();
  ASSERT_TRUE(agent.save());
  EXPECT_EQ(test::read_file(path()), golden("config_agent.json"));
  EXPECT_EQ(AppConfig::load(), agent);

  AppConfig password = full;
  password.ssh_auth = SshAuth::password("p\"w");
  ASSERT_TRUE(password.save());
  EXPECT_EQ(AppConfig::load(), password);
}

TEST_F(ConfigTest, SaveGivesExistingFileOwnerOnlyMode) {
  write(kRequiredOnly);
  ::chmod(path().c_str(), 0644);
  ASSERT_TRUE(AppConfig::load().save());
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_TRUE(broken_files(home.app_dir()).empty());
}

TEST_F(ConfigTest, SaveCreatesMissingDirectoriesAndReportsFailure) {
  ::setenv("XDG_CONFIG_HOME", (home.path() / "a" / "b").c_str(), 1);
  ASSERT_TRUE(AppConfig::defaults().save());
  EXPECT_TRUE(fs::exists(home.path() / "a" / "b" / "brindlex-app" / "config.json"));

  test::write_file(home.path() / "plain", "x");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "plain").c_str(), 1);
  auto r = AppConfig::defaults().save();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsASaveErrorAndTheFileIsKept) {
  ASSERT_TRUE(full_record().save());
  AppConfig bad = full_record();
  bad.ssh_user = "x\xFF";
  auto r = bad.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(AppConfig::load(), full_record());
}

TEST_F(ConfigTest, RequiredKeysAloneTakeDefaultsForTheRest) {
  write(kRequiredOnly);
  AppConfig want;
  want.ssh_host = "h1.lan";
  want.ssh_port = 2200;
  want.ssh_user = "bob";
  want.ssh_auth = SshAuth::password("pw");
  want.repo_path = "/ws";
  want.pipelines_dir = "p";
  want.output_dir = "o";
  want.input_dir = "i";
  want.mcp_registered = true;
  EXPECT_EQ(AppConfig::load(), want);
}

// Texts that must load, with what they must give.
TEST_F(ConfigTest, AcceptedVariations) {
  auto with = [](const std::string& extra) {
    std::string t = kRequiredOnly;
    return t.substr(0, t.size() - 2) + ",\n" + extra + "\n}";
  };
  write(with(R"("github_token": null, "mcp_actual_port": null, "mcp_port": 65535)"));
  AppConfig c = AppConfig::load();
  EXPECT_EQ(c.ssh_host, "h1.lan");
  EXPECT_FALSE(c.github_token);
  EXPECT_FALSE(c.mcp_actual_port);
  EXPECT_EQ(c.mcp_port, 65535);

  write(with(R"("github_token": "tok", "mcp_actual_port": 0, "registry_urls": [])"));
  c = AppConfig::load();
  EXPECT_EQ(c.github_token, "tok");
  EXPECT_EQ(c.mcp_actual_port, 0);
  EXPECT_TRUE(c.registry_urls.empty());

  // "type" anywhere in the object; keys other than the variant's field are skipped.
  write(replace_all(kRequiredOnly, R"({"type": "password", "password": "pw"})",
                    R"({"password": "pw", "key_path": "/k", "type": "agent"})") + " \t\r\n");
  c = AppConfig::load();
  EXPECT_EQ(c.ssh_host, "h1.lan");
  EXPECT_TRUE(c.ssh_auth.is_agent());

  write(replace_all(kRequiredOnly, R"({"type": "password", "password": "pw"})", R"({"key_path": "/k", "type": "key"})"));
  c = AppConfig::load();
  ASSERT_NE(c.ssh_auth.as_key(), nullptr);
  EXPECT_EQ(c.ssh_auth.as_key()->key_path, "/k");
}

TEST_F(ConfigTest, UnknownKeyIsIgnoredAndDroppedAtSave) {
  std::string t = kRequiredOnly;
  write(t.substr(0, t.size() - 2) + R"(, "future_setting": {"a": [1, 2]}, "SSH_HOST": 5})");
  AppConfig c = AppConfig::load();
  EXPECT_EQ(c.ssh_host, "h1.lan");
  ASSERT_TRUE(c.save());
  const std::string saved = test::read_file(path());
  EXPECT_EQ(saved.find("future_setting"), std::string::npos);
  EXPECT_EQ(saved.find("SSH_HOST"), std::string::npos);
  EXPECT_TRUE(broken_files(home.app_dir()).empty());
}

TEST_F(ConfigTest, PluginsDirOfPluginsIsReplacedOnLoad) {
  struct Case {
    std::string stored, loaded;
  };
  const std::string def = home.path().string() + "/.local/share/brindlex/plugins";
  for (const Case& k : {Case{"plugins", def}, Case{"./plugins", "./plugins"}, Case{"plugins/", "plugins/"},
                        Case{"/x/plugins", "/x/plugins"}}) {
    std::string t = kRequiredOnly;
    write(t.substr(0, t.size() - 2) + ", \"plugins_dir\": \"" + k.stored + "\"}");
    EXPECT_EQ(AppConfig::load().plugins_dir, k.loaded) << k.stored;
    EXPECT_NE(test::read_file(path()).find("\"" + k.stored + "\""), std::string::npos) << "not written back by load";
  }
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_plugins_dir(), "plugins");
  ::setenv("HOME", "/h\xFF", 1);
  EXPECT_EQ(default_plugins_dir(), "plugins");
  ::unsetenv("HOME");
  EXPECT_EQ(default_plugins_dir(), "plugins");
  std::string t = kRequiredOnly;
  write(t.substr(0, t.size() - 2) + ", \"plugins_dir\": \"plugins\"}");
  EXPECT_EQ(AppConfig::load().plugins_dir, "plugins");
  EXPECT_EQ(AppConfig::load().ssh_host, "h1.lan");
}

// The first fault in the file's key order is the one named.
TEST_F(ConfigTest, ReadingNamesTheFirstFault) {
  const std::string base = kRequiredOnly;
  const std::pair<std::string, std::string> cases[] = {
      {replace_all(base, R"("ssh_host": "h1.lan",)", ""), "missing field `ssh_host`"},
      {replace_all(replace_all(base, R"("ssh_host": "h1.lan",)", ""), "2200", "-1"), "missing field `ssh_host`"},
      {replace_all(base, "2200", "22.0"), "`ssh_port` must be an integer from 0 to 65535"},
      {replace_all(base, "true", "1"), "`mcp_registered` must be true or false"},
      {replace_all(base, R"("type": "password", )", ""), "`ssh_auth` lacks \"type\""},
      {replace_all(base, R"("type": "password")", R"("type": "key")"), "`ssh_auth` lacks \"key_path\""},
      {replace_all(base, R"("pw")", "3"), "`ssh_auth` \"password\" must be a string"},
      {replace_all(base, R"("type": "password")", R"("type": 1)"),
       "`ssh_auth` \"type\" must be \"key\", \"password\" or \"agent\""},
      {replace_all(base, R"("h1.lan")", R"({})"), "`ssh_host` must be a string"},
      {R"({"registry_urls": ["a", 1], "ssh_host": 5})", "`registry_urls` must be an array of strings"},
      {base.substr(0, base.size() - 2) + R"(, "mcp_actual_port": "80"})",
       "`mcp_actual_port` must be an integer from 0 to 65535 or null"},
      {base.substr(0, base.size() - 2) + R"(, "github_token": 7})", "`github_token` must be a string or null"},
  };
  for (const auto& [text, error] : cases) {
    auto r = AppConfig::from_json_text(text);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
}

// Each of these gives the defaults in full: nothing of the file survives.
TEST_F(ConfigTest, LoadingFaultsGiveDefaultsInFull) {
  const std::string base = kRequiredOnly;
  auto sub = [&](const std::string& from, const std::string& to) {
    std::string t = replace_all(base, from, to);
    EXPECT_NE(t, base) << "case did not change the text: " << from;
    return t;
  };
  auto add = [&](const std::string& extra) { return base.substr(0, base.size() - 2) + ",\n" + extra + "\n}"; };
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases = {
      {"empty file", ""},
      {"white space only", " \n"},
      {"malformed JSON", base.substr(0, base.size() - 2)},
      {"not an object", "[1, 2]"},
      {"text after the object", base + " x"},
      {"second object after", base + "{}"},
      {"byte-order mark", "\xEF\xBB\xBF" + base},
      {"invalid UTF-8 in a string", sub("\"bob\"", "\"b\xC3\x28ob\"")},
      {"UTF-8 surrogate bytes", sub("\"bob\"", "\"b\xED\xA0\x80\"")},
      {"lone surrogate escape", sub("\"bob\"", R"("b\ud800")")},
      {"invalid UTF-8 outside strings", base + "\xFF"},
      {"comment", "// settings\n" + base},
      {"duplicate required key", add(R"("ssh_host": "other")")},
      {"duplicate optional key", add(R"("github_repo": "a", "github_repo": "b")")},
      {"duplicate key in ssh_auth", sub(R"("password": "pw")", R"("password": "pw", "password": "x")")},
      {"null ssh_host", sub(R"("h1.lan")", "null")},
      {"number for text", sub(R"("h1.lan")", "5")},
      {"port above 65535", sub("2200", "70000")},
      {"negative port", sub("2200", "-1")},
      {"port minus zero", sub("2200", "-0")},
      {"port with fraction", sub("2200", "22.5")},
      {"port 22.0", sub("2200", "22.0")},
      {"port with exponent", sub("2200", "2e3")},
      {"quoted port", sub("2200", R"("2200")")},
      {"huge port", sub("2200", "18446744073709551616")},
      {"quoted boolean", sub("true", R"("true")")},
      {"number for boolean", sub("true", "1")},
      {"null boolean", sub("true", "null")},
      {"mcp_port out of range", add(R"("mcp_port": 65536)")},
      {"mcp_actual_port negative", add(R"("mcp_actual_port": -5)")},
      {"mcp_actual_port as text", add(R"("mcp_actual_port": "80")")},
      {"github_token number", add(R"("github_token": 7)")},
      {"registry_urls null", add(R"("registry_urls": null)")},
      {"registry_urls with number", add(R"("registry_urls": ["a", 1])")},
      {"registry_urls as text", add(R"("registry_urls": "a")")},
      {"null optional text", add(R"("aws_region": null)")},
      {"optional boolean as text", add(R"("per_pipeline_repo": "no")")},
      {"ssh_auth as text", sub(R"({"type": "password", "password": "pw"})", R"("password")")},
      {"ssh_auth null", sub(R"({"type": "password", "password": "pw"})", "null")},
      {"ssh_auth without type", sub(R"("type": "password", )", "")},
      {"ssh_auth type in capitals", sub(R"("type": "password")", R"("type": "Password")")},
      {"ssh_auth unknown type", sub(R"("type": "password")", R"("type": "token")")},
      {"ssh_auth type not text", sub(R"("type": "password")", R"("type": 1)")},
      {"password without password", sub(R"(, "password": "pw")", "")},
      {"password null", sub(R"("password": "pw")", R"("password": null)")},
      {"key without key_path", sub(R"({"type": "password", "password": "pw"})", R"({"type": "key", "password": "pw"})")},
      {"key with number path", sub(R"({"type": "password", "password": "pw"})", R"({"type": "key", "key_path": 3})")},
  };
  for (const char* key : {"ssh_host", "ssh_port", "ssh_user", "ssh_auth", "repo_path", "pipelines_dir", "output_dir",
                          "input_dir", "mcp_registered"}) {
    auto j = nlohmann::ordered_json::parse(base);
    j.erase(key);
    cases.push_back({std::string("missing ") + key, j.dump(2)});
  }

  // The base text itself loads as something other than the defaults.
  write(base);
  ASSERT_NE(AppConfig::load(), AppConfig::defaults());
  for (const Case& k : cases) {
    write(k.text);
    EXPECT_EQ(AppConfig::load(), AppConfig::defaults()) << k.name;
    EXPECT_FALSE(AppConfig::from_json_text(k.text)) << k.name;
  }
  // A directory where the file should be cannot be read.
  fs::remove(path());
  fs::create_directories(path());
  EXPECT_EQ(AppConfig::load(), AppConfig::defaults());
}

TEST_F(ConfigTest, FileThatDidNotLoadIsNeverReplaced) {
  EXPECT_TRUE(AppConfig::check_file());  // no file yet
  const std::string broken = R"({"ssh_host": "h", "ssh_auth": {"type": "password", "password": "secret"}, )";
  struct Case {
    std::string text, why;
  };
  for (const Case& k : {Case{broken, "("}, Case{"\xEF\xBB\xBF{}", "(text begins with a byte-order mark)"},
                        Case{R"({"ssh_host": "h"})", "("}}) {
    write(k.text);
    AppConfig c = AppConfig::load();
    EXPECT_EQ(c, AppConfig::defaults());
    c.mcp_actual_port = 47823;  // as the daemon would at its start
    auto saved = c.save();
    ASSERT_FALSE(saved) << k.text;
    // The error names the file, why it did not load, and the way back to the defaults.
    EXPECT_EQ(saved.error(), AppConfig::check_file().error());
    EXPECT_THAT(saved.error(), HasSubstr("The settings file " + path().string() + " cannot be read as settings " + k.why));
    EXPECT_THAT(saved.error(), HasSubstr("delete it) to start again from the defaults"));
    EXPECT_EQ(test::read_file(path()), k.text);
    EXPECT_TRUE(broken_files(home.app_dir()).empty());
  }
  // Once the user has moved it away, saving works again.
  fs::remove(path());
  ASSERT_TRUE(AppConfig::defaults().save());
  EXPECT_TRUE(AppConfig::check_file());
}

TEST_F(ConfigTest, ReadersNeverSeeAPartialFile) {
  const AppConfig a = full_record();
  AppConfig b = full_record();
  b.ssh_host = std::string(20000, 'b');  // long enough to need several writes
  ASSERT_TRUE(a.save());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((i % 2 ? a : b).save());
    done = true;
  });
  int bad = 0;
  while (!done) {
    const AppConfig c = AppConfig::load();
    if (c != a && c != b) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST(ResolvePath, Table) {
  struct Case {
    const char *base, *path, *want;
  };
  for (const Case& k : {Case{"/home/u/ws/", "pipelines", "/home/u/ws/pipelines"},
                        Case{"/home/u/ws", "pipelines", "/home/u/ws/pipelines"},
                        Case{"/home/u/ws", "/abs/x", "/abs/x"}, Case{"", "pipelines", "pipelines"},
                        Case{"/", "p", "/p"}, Case{"ws//", "", "ws/"}, Case{"", "", ""},
                        Case{"/ws", "../x", "/ws/../x"}, Case{"~/ws", "p", "~/ws/p"}, Case{"", "/a", "/a"}}) {
    EXPECT_EQ(AppConfig::resolve_path(k.base, k.path), k.want) << k.base << " + " << k.path;
  }
}

}  // namespace
}  // namespace brindlex
