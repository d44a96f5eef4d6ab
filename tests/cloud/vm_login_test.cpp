// The cloud machine is reached with the key pair EC2 hands out (RSA, PKCS#1 PEM) on a stock
// OpenSSH server that carries only the start-up script's compatibility file: such a server
// refuses RSA signatures made with SHA-1, so this holds only while the SSH client signs with SHA-2.
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cloud/vm.hpp"
#include "core/config.hpp"
#include "ssh/pool.hpp"
#include "support/custom_sshd.hpp"
#include "support/source_path.hpp"
#include "support/temp_home.hpp"
#include "support/test_host.hpp"

namespace brindlex::aws {
namespace {

namespace fs = std::filesystem;
using test::run_local;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spill(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The compatibility file exactly as the start-up script writes it: the script's own command,
// run with its target moved into `dir`.
std::string write_compat_file(const fs::path& dir) {
  const std::string script(startup_script());
  const std::string target = "COMPAT=/etc/ssh/sshd_config.d/";
  EXPECT_NE(script.find("\n" + target), std::string::npos) << "the script writes no sshd_config.d file";
  const auto from = script.find("printf '%s\\n' \\\n");
  const auto to = script.find(">\"$COMPAT\"\n", from);
  if (from == std::string::npos || to == std::string::npos) {
    ADD_FAILURE() << "the script's command writing the compatibility file is not found";
    return {};
  }
  const std::string command = script.substr(from, to - from) + ">\"$COMPAT\"";
  const fs::path file = dir / "50-brindlex-compat.conf";
  auto r = run_local("COMPAT=" + quote_word(file.string()) + " bash -c " + quote_command(command) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  return slurp(file);
}

TEST(CloudMachineLogin, Ec2RsaPemKeyAuthenticatesOnAStockServerWithTheCompatibilityFile) {
  auto& host = test::TestHost::get();
  test::TempHome home;
  const fs::path dir = home.path() / "sshd";
  fs::create_directories(dir / "sshd_config.d");

  // The key material the EC2 stand-in's CreateKeyPair answers, saved as provisioning saves it.
  const fs::path source = test::source_path("tests/support/aws_standin.mjs");
  auto material = run_local("node --input-type=module -e " +
                            quote_command("import { ec2KeyMaterial } from " + quote_word(source.string()) +
                                          "; process.stdout.write(ec2KeyMaterial());") +
                            " 2>&1");
  ASSERT_EQ(material.status, 0) << material.output;
  ASSERT_TRUE(material.output.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << material.output;
  const fs::path key = home.path() / "brindlex-vm.pem";
  spill(key, material.output);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  auto pub = run_local("ssh-keygen -y -f " + quote_word(key.string()) + " 2>&1");
  ASSERT_EQ(pub.status, 0) << pub.output;
  ASSERT_TRUE(pub.output.starts_with("ssh-rsa ")) << pub.output;
  spill(dir / "authorized_keys", pub.output);

  const std::string compat = write_compat_file(dir / "sshd_config.d");
  ASSERT_NE(compat.find("PubkeyAcceptedAlgorithms"), std::string::npos) << compat;
  ASSERT_EQ(compat.find("ssh-rsa"), std::string::npos) << "no SHA-1 algorithm may be added:\n" << compat;

  auto keygen = run_local("ssh-keygen -q -t rsa -b 3072 -N '' -f " + quote_word((dir / "ssh_host_rsa_key").string()) +
                          " && ssh-keygen -q -t ed25519 -N '' -f " +
                          quote_word((dir / "ssh_host_ed25519_key").string()) + " 2>&1");
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  // The server reads the account's keys as the account.
  fs::permissions(home.path(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  fs::permissions(dir, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));

  // Ubuntu's server configuration: the drop-in folder first, every algorithm at its default
  // (StrictModes off only because the keys lie under the world-writable /tmp).
  test::CustomSshd sshd(host, dir,
                        "Include " + (dir / "sshd_config.d").string() + "/*.conf\n" +
                            "HostKey " + (dir / "ssh_host_rsa_key").string() + "\n" +
                            "HostKey " + (dir / "ssh_host_ed25519_key").string() + "\n" +
                            "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n" +
                            "KbdInteractiveAuthentication no\nPasswordAuthentication no\nUsePAM no\nStrictModes no\n" +
                            "AllowUsers " + host.user() + "\n");

  AppConfig config = host.config(test::AuthKind::Key, sshd.port());
  config.ssh_auth = SshAuth::key(key.string());
  auto out = ssh::exec(config, "echo \"$USER on the cloud machine\"");
  ASSERT_TRUE(out.has_value()) << out.error() << "\n" << sshd.log();
  EXPECT_EQ(out->output, host.user() + " on the cloud machine\n");
  EXPECT_EQ(out->exit_status, 0);
  // By the key, not by another method.
  EXPECT_NE(sshd.log().find("Accepted publickey for " + host.user()), std::string::npos) << sshd.log();
}

}  // namespace
}  // namespace brindlex::aws
