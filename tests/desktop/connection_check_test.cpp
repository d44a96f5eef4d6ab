/*
 * Checks how a failed SSH attempt is reduced to a short cause, how a submitted SSH record is
 * merged into the settings, and how the key file chooser is asked and answers. The first two work
 * on values in memory, while the chooser goes through the dispatcher with a fake shell in place of
 * the window.
 */
#include "desktop/connection_check.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"
#include "support/temp_home.hpp"

namespace brindlex::desktop {
namespace {

// The never_ran rows share one kind, so their cause has to come from the text: "Connection
// refused" gives "refused", while the other TCP connect failures give "unreachable".
TEST(ConnectionCheck, CausesOfWhatTheSshLayerSays) {
  using K = SshFailureKind;
  struct Case {
    RemoteFailure failure;
    std::string_view cause;
  } cases[] = {
      {{K::never_ran, "DNS resolve failed: Name or service not known (after 3 attempts)", {}}, "unreachable"},
      {{K::never_ran, "TCP connect failed: Connection timed out", {}}, "unreachable"},
      {{K::never_ran, "TCP connect failed: No route to host", {}}, "unreachable"},
      {{K::never_ran, "TCP connect failed: Connection refused (after 3 attempts)", {}}, "refused"},
      {{K::never_ran, "Host key verification failed: the host key of h port 22 differs", {}}, "host key"},
      {{K::never_ran, "Key auth failed: [Session(-18)] Authentication failed", {}}, "authentication"},
      {{K::never_ran, "Password auth failed: [Session(-18)] Authentication failed", {}}, "authentication"},
      {{K::never_ran, "Agent auth failed: no identities found in the ssh agent", {}}, "authentication"},
      {{K::refused, "the account's login shell did not run the command", {}}, "refused"},
      {{K::lost, "Channel error: broken pipe", {}}, "failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_cause(c.failure), c.cause) << c.failure.text;
}

TEST(ConnectionCheck, TheRecordAsSavingLeavesItTildeKeyPathsInFull) {
  brindlex::test::TempHome home;
  const std::string h = std::getenv("HOME");
  AppConfig c;
  c.ssh_auth = SshAuth::password("kept");
  // The mask in the password field stands for the password already held, so the merged target must
  // still carry "kept".
  SshConfigDto d{"host", 2222, "ana", "password", std::string(kPasswordMask), "", "/r", "ssh", ""};
  apply_ssh_record(c, d);
  EXPECT_EQ(c.ssh_target(), (SshTarget{"host", 2222, "ana", SshAuth::password("kept")}));
  d.auth_method = "key";
  d.key_path = "~/.ssh/id_ed25519";
  apply_ssh_record(c, d);
  EXPECT_EQ(c.ssh_auth, SshAuth::key(h + "/.ssh/id_ed25519"));
  // Only a leading ~/ is expanded; a tilde further along is an ordinary directory name.
  d.key_path = "/k/~/id";
  apply_ssh_record(c, d);
  EXPECT_EQ(c.ssh_auth, SshAuth::key("/k/~/id"));
  // The record still carries a key path and the mask, which must have no effect on agent sign-in.
  d.auth_method = "agent";
  apply_ssh_record(c, d);
  EXPECT_EQ(c.ssh_auth, SshAuth::agent());
}

TEST(ConnectionCheck, TheKeyFileChooserOpensInSshAndAnswersThePathOrNull) {
  brindlex::test::TempHome home;
  test::Desk desk;
  // picked starts as an empty optional, meaning no file was chosen. That is a success answering
  // null, unlike the error further down.
  EXPECT_EQ(desk("pick_key_file").answer.text, "null");
  desk.shell.picked = std::optional<std::string>("/home/u/.ssh/id_rsa");
  EXPECT_EQ(desk("pick_key_file").answer.text, "\"/home/u/.ssh/id_rsa\"");
  desk.shell.picked = std::unexpected(std::string("window main does not exist"));
  auto failed = desk("pick_key_file");
  EXPECT_FALSE(failed.answer.ok);
  EXPECT_EQ(failed.answer.text, "window main does not exist");
  ASSERT_EQ(desk.shell.picks.size(), 3u);
  EXPECT_EQ(desk.shell.picks[0], std::make_pair(std::string("Choose your SSH private key"),
                                                std::string(std::getenv("HOME")) + "/.ssh"));
}

}  // namespace
}  // namespace brindlex::desktop
