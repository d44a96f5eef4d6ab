// The confinement check: the pure pieces, and resolve_inside against the SSH test host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "base/shell_escape.hpp"
#include "core/config.hpp"
#include "tools/remote_ops.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"
#include "tools/tool_set.hpp"
#include "tools/confine.hpp"
#include "tools/utility_hosts.hpp"

namespace brindlex {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Confine, UnusableBase) {
  // Nothing but slashes counts as no base at all, however many there are, since such a base would
  // contain the whole file system.
  for (const char* base : {"", "/", "//", "///"}) EXPECT_TRUE(unusable_base(base)) << base;
  // The check looks at the text alone: the relative "a" and "." pass here, and a base that only
  // resolves to "/" is caught later by resolve_inside.
  for (const char* base : {"/a", "a", "/a/", "."}) EXPECT_FALSE(unusable_base(base)) << base;
}

TEST(Confine, ControlCharacterRefusal) {
  // Spaces, quotes, a tab, non-ASCII letters and an empty value all pass; only line feed, carriage
  // return and NUL are refused.
  EXPECT_EQ(control_character_refusal({{"path", "/a b/'c'/é\t"}, {"name", ""}}), std::nullopt);
  struct Case {
    // `shown` is the value as the message must quote it, with the control character escaped. The
    // NUL case is built with an explicit length of 3, because a plain literal would end at the
    // "a".
    std::string value, shown;
  } cases[] = {{"keep\nme", R"("keep\nme")"}, {"a\rb", R"("a\rb")"}, {std::string("a\0b", 3), R"("a\u0000b")"}};
  // The first pair is harmless, so the message has to pick out the second by its own name,
  // relative_path.
  for (const auto& c : cases)
    EXPECT_EQ(control_character_refusal({{"path", "fine"}, {"relative_path", c.value}}),
              "Refused: relative_path " + c.shown +
                  " holds a line feed, carriage return or NUL character, which no remote path or name may hold");
}

TEST(Confine, StrictlyInside) {
  struct Case {
    const char* target;
    const char* base;
    bool inside;
  };
  // "/ab" and "/a/bc" begin with the base's text but not at a slash, so they are outside. A base
  // is not inside itself, with or without a trailing slash, and the bases "/" and "" contain
  // nothing, not even "/etc".
  const Case cases[] = {
      {"/a/b", "/a", true},      {"/a/b/c", "/a", true},  {"/a", "/a", false},    {"/a/", "/a", false},
      {"/ab", "/a", false},      {"/b/a", "/a", false},   {"/etc", "/", false},   {"/etc", "", false},
      {"/a/b/c", "/a/b", true},  {"/a/bc", "/a/b", false}, {"/", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(strictly_inside(c.target, c.base), c.inside) << c.target << " in " << c.base;
}

// GNU's realpath -m where the host has it, and where BusyBox's realpath takes no options: the
// paths quoted, links followed, missing parts kept.
TEST(Confine, ResolveCommandResolvesOnEveryUserland) {
  test::UtilityHosts hosts;
  // The space and the quote in the folder's name go through the built command, so a missing
  // quoting step shows up as a failed row.
  const std::filesystem::path d = hosts.fixture("o u't");
  std::filesystem::create_directories(d / "real");
  std::filesystem::create_directory_symlink(d / "real", d / "link");
  // /proc/self is the shell that then removes, as for every other process it starts.
  const std::pair<std::string, std::string> cases[] = {
      {(d / "link/../link/new/x").string(), (d / "real/new/x").string()},
      {"-x", (d / "-x").string()},
      {"/proc/self/root" + (d / "link/new/x").string(), (d / "real/new/x").string()},
      {"/proc/self/cwd/link/../link/y", (d / "real/y").string()},
  };
  auto rows = hosts.every_userland();
  // Two more shells run with the first host's PATH, so the command's syntax is tried apart from
  // the choice of utilities.
  for (const char* shell : {"/bin/bash", "/usr/bin/mksh"}) rows.push_back({shell, hosts.hosts()[0].path, shell});
  for (const auto& host : rows) {
    SCOPED_TRACE(host.name);
    // In the first case `link` leads to `real`, ".." returns to `d`, `link` leads to `real` again,
    // and the missing "new/x" is kept as text: d/real/new/x.
    for (const auto& [target, expected] : cases) {
      const RemoteOutput out = hosts.run(host, resolve_command(d.string(), target), d.string());
      ASSERT_EQ(out.exit_status, 0) << target << ": " << out.output;
      auto resolved = parse_resolved(out.output);
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(resolved->first, d.string());
      EXPECT_EQ(resolved->second, expected) << target;
    }
  }
}

TEST(Confine, ParseResolved) {
  // The brackets mark where a path ends, so the trailing space of "/a b " survives the reading.
  auto ok = parse_resolved("</a b >\n</a b /c>");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->first, "/a b ");
  EXPECT_EQ(ok->second, "/a b /c");
  // Anything but exactly two bracketed absolute paths fails closed.
  for (const char* bad : {"", "</a>", "</a>\n</b>\n</c>", "/a\n/b", "<a>\n</b>", "</a>\n<>", "</a>\n</b\nc>",
                          "</a\n>\n</b>"})
    EXPECT_FALSE(parse_resolved(bad).has_value()) << bad;
}

// Runs the coroutine to its end on this thread. io.run() has to come before future.get(): nothing
// else drives the context, so waiting on the future first would block for good.
Remote<std::string> run(const AppConfig& config, std::string base, std::string target) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, resolve_inside(config, std::move(base), std::move(target)),
                                      boost::asio::use_future);
  io.run();
  return future.get();
}

class ConfineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &test::TestHost::get();
    dir = host->make_remote_dir("confine");
    settings = host->config(test::AuthKind::Key);
    ASSERT_TRUE(settings.save().has_value());
    server.emplace(settings);
    // `out` leads to a sibling of the base, `in` stays within it, and `root` points at "/"; the
    // tests reach each of them through the base's own path.
    sh("mkdir -p base/real other && ln -s ../other base/out && ln -s real base/in && ln -s / base/root");
  }
  // The ASSERT ends only this helper, so a failed command is reported but the calling test goes
  // on.
  void sh(const std::string& command) {
    auto r = host->run_as_user("cd " + quote_word(dir) + " && " + command);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  test::TestHost* host = nullptr;
  test::TempHome home;
  AppConfig settings;
  std::optional<ToolSet> server;
  std::string dir;
};

TEST_F(ConfineHost, AcceptsPathsThatResolveInsideAndAnswersTheResolvedPath) {
  const std::string base = dir + "/base";
  struct Case {
    std::string target, resolved;
  };
  // "//real/./x/../y" loses the double slash, the "." and the pair "x/..", which leaves
  // base/real/y.
  const Case cases[] = {
      {base + "/run1", base + "/run1"},              // need not exist
      {base + "//real/./x/../y", base + "/real/y"},  // lexical noise
      {base + "/in", base + "/real"},                // a link that stays inside
      {base + "/in/deep", base + "/real/deep"},
      {base + "/sp ace 'q'", base + "/sp ace 'q'"},
      {"/proc/self/root" + base + "/in/deep", base + "/real/deep"},
  };
  for (const auto& c : cases) {
    auto r = run(server->config(), base, c.target);
    ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error();
    EXPECT_EQ(*r, c.resolved);
  }
  // A base reached through a link is resolved too.
  sh("ln -s base linkbase");
  // Both the base and the target go through `linkbase`, and the answer names the real folder, not
  // the link.
  auto through = run(server->config(), dir + "/linkbase/", dir + "/linkbase/run");
  ASSERT_TRUE(through.has_value()) << through.error();
  EXPECT_EQ(*through, base + "/run");
}

TEST_F(ConfineHost, RefusesWhatLeavesTheBase) {
  const std::string base = dir + "/base";
  // The base itself is refused in four spellings, and base + "x" shares its text without lying
  // under it.
  const std::string targets[] = {
      base,                 base + "/",       base + "/.",        base + "/x/..", base + "/../other",
      base + "/out",        base + "/out/x",  base + "/root/etc", "/etc",         base + "x",
      "relative-from-home", "/proc/self/root" + base + "/out/x", "/proc/self/root" + dir + "/other",
  };
  for (const auto& target : targets) {
    auto r = run(server->config(), base, target);
    ASSERT_FALSE(r.has_value()) << target << " -> " << *r;
    // The message quotes the base as the caller gave it.
    EXPECT_THAT(r.error().text, HasSubstr("is not inside '" + base + "'")) << target;
  }
}

TEST_F(ConfineHost, RefusesAnEmptyOrRootBase) {
  for (const char* base : {"", "/", "//"}) {
    auto r = run(server->config(), base, "/etc");
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().text, std::string("the base directory '") + base + "' is empty or the root directory");
  }
  // Bases that only resolve to "/".
  for (const std::string& base : {std::string("/tmp/.."), dir + "/base/root"}) {
    // These pass the check on the text and fail only after the host has resolved them, hence the
    // different message.
    auto r = run(server->config(), base, base + "/etc");
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error().text, "the base directory '" + base + "' resolves to the root directory");
  }
}

TEST_F(ConfineHost, FailsClosedWhenResolutionFails) {
  // A link whose target holds a line feed makes the resolved path ambiguous to read back.
  sh("ln -s \"$(printf 'real/a\\nb')\" base/nl");
  auto odd = run(server->config(), dir + "/base", dir + "/base/nl");
  ASSERT_FALSE(odd.has_value()) << *odd;
  EXPECT_THAT(odd.error().text, StartsWith("cannot resolve '" + dir + "/base/nl' on the remote host: "));

  // No host to ask.
  AppConfig unreachable = settings;
  // The server is not rebuilt: server->config() has to pick up the port from the saved settings.
  unreachable.ssh_port = 1;
  ASSERT_TRUE(unreachable.save().has_value());
  auto unreachable_run = run(server->config(), dir + "/base", dir + "/base/x");
  ASSERT_FALSE(unreachable_run.has_value());
  EXPECT_TRUE(unreached(unreachable_run.error())) << unreachable_run.error();
}

}  // namespace
}  // namespace brindlex
