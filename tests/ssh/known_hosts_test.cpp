/*
 * Known-hosts files are written into a temporary home, and the results of editing, reading and
 * judging them are compared with exact strings. In the later tests a file goes through
 * known_keys_for, which yields the entries matching one host and port with their file, line,
 * marker and type. Those entries then feed check_host_key, which accepts or refuses a key blob, or
 * host_key_order, which arranges algorithm names. Lookups are snapshots, so a rewritten file has
 * to be read again before the next check. Keys are either tiny hand-built blobs, where only
 * equality matters, or real ones from ssh-keygen, where signatures must verify.
 */
#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/base64.hpp"
#include "support/temp_home.hpp"

namespace brindlex {
namespace {

// Removal works on whole names within a line's name list, and the port is part of the name:
// without a port argument only the bare address goes.
TEST(ForgetKnownHost, DropsOnlyThatHostsNames) {
  test::TempHome home;
  const auto file = home.app_dir() / "known_hosts";
  // Having nothing to forget counts as success, so a missing file is not an error.
  EXPECT_TRUE(forget_known_host("203.0.113.5"));  // no file yet
  // The first and last lines name only this host and vanish entirely, the last one despite its
  // missing newline. The alias line keeps its other two names. The bracketed port, the longer
  // address ending in 50, the revocation and the comment must all survive unchanged.
  test::write_file(file,
                   "203.0.113.5 ssh-ed25519 AAAA1\n"
                   "other ssh-ed25519 AAAA2\n"
                   "alias,203.0.113.5,more ssh-rsa AAAA3\n"
                   "[203.0.113.5]:2222 ssh-ed25519 AAAA4\n"
                   "203.0.113.50 ssh-ed25519 AAAA5\n"
                   "@revoked 203.0.113.5 ssh-ed25519 AAAA6\n"
                   "# 203.0.113.5 comment\n"
                   "203.0.113.5 ecdsa-sha2-nistp256 AAAA7");
  ASSERT_TRUE(forget_known_host("203.0.113.5"));
  EXPECT_EQ(test::read_file(file),
            "other ssh-ed25519 AAAA2\n"
            "alias,more ssh-rsa AAAA3\n"
            "[203.0.113.5]:2222 ssh-ed25519 AAAA4\n"
            "203.0.113.50 ssh-ed25519 AAAA5\n"
            "@revoked 203.0.113.5 ssh-ed25519 AAAA6\n"
            "# 203.0.113.5 comment\n");
  // The rewritten file must be accessible to its owner only; the mask strips the file type bits
  // from the mode.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(forget_known_host("203.0.113.5", 2222));
  EXPECT_EQ(test::read_file(file).find("2222"), std::string::npos);
}

}  // namespace

namespace ssh {
namespace {

// An SSH key blob of `type` with `body` as its key material.
std::string blob(const std::string& type, const std::string& body) {
  // Prefixes a string with its four-byte big-endian length. Only the lowest byte is filled in, so
  // the strings must stay under 256 bytes: "ssh-ed25519" gets 0, 0, 0, 11.
  auto str = [](const std::string& s) {
    std::string out(4, '\0');
    out[3] = static_cast<char>(s.size());
    return out + s;
  };
  return str(type) + str(body);
}
// Empty names leave a leading space, which a caller putting its own marker and names in front has
// to cut off.
std::string line(const std::string& names, const std::string& type, const std::string& body) {
  return names + " " + type + " " + base64_encode(blob(type, body)) + "\n";
}

// The key part ("type base64") of a new key of `type`.
std::string real_key(const std::filesystem::path& dir, const std::string& type) {
  // The type is part of the file name, so several types can share a directory. A second key of the
  // same type there would make ssh-keygen ask about overwriting.
  const auto path = dir / ("key_" + type);
  EXPECT_EQ(std::system(("ssh-keygen -q -t " + type + " -N '' -f " + path.string()).c_str()), 0);
  std::string pub = test::read_file(path.string() + ".pub");
  // The inner find gives the first space and the outer one the second, so the trailing comment and
  // newline are dropped.
  return pub.substr(0, pub.find(' ', pub.find(' ') + 1));
}

TEST(KnownKeys, MatchesNamesAsOpenSshDoes) {
  test::TempHome home;
  const auto file = home.path() / "known_hosts";
  const std::string ed = real_key(home.path(), "ed25519"), rsa = real_key(home.path(), "rsa"),
                    ec = real_key(home.path(), "ecdsa");
  test::write_file(file, "lab,10.1.2.3 " + ed + "\n[lab]:2222 " + ed + "\n*.example.org,!secret.example.org " + rsa +
                             "\n@revoked lab " + rsa + "\n# lab comment\ngarbage line\nlab " + ec + "\n");
  // The second path does not exist, and the lookup has to skip it quietly. Marker and type are
  // joined without a space, hence "@revokedssh-rsa:4" below.
  auto found = [&](const std::string& host, std::uint16_t port) {
    std::string out;
    for (const auto& k : known_keys_for({file.string(), "/nonexistent"}, host, port))
      out += k.marker + k.type + ":" + std::to_string(k.line) + " ";
    return out;
  };
  EXPECT_EQ(found("lab", 22), "ssh-ed25519:1 @revokedssh-rsa:4 ecdsa-sha2-nistp256:7 ");
  EXPECT_EQ(found("LAB", 22), "ssh-ed25519:1 @revokedssh-rsa:4 ecdsa-sha2-nistp256:7 ");
  EXPECT_EQ(found("lab", 2222), "ssh-ed25519:2 ");
  EXPECT_EQ(found("a.example.org", 22), "ssh-rsa:3 ");
  // The negated pattern wins although the wildcard on the same line matches too.
  EXPECT_EQ(found("secret.example.org", 22), "");
  // Hashed by OpenSSH's own tool: the same lines are found, at the line numbers it keeps.
  test::write_file(file, "lab,10.1.2.3 " + ed + "\n[lab]:2222 " + ed + "\n");
  ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + file.string() + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(test::read_file(file).find("lab"), std::string::npos);
  EXPECT_EQ(found("lab", 2222), "ssh-ed25519:3 ");
  EXPECT_EQ(found("10.1.2.3", 22), "ssh-ed25519:2 ");
  EXPECT_EQ(found("lab", 2200), "");
}

TEST(CheckHostKey, ComparesPerTypeAndNamesTheLine) {
  test::TempHome home;
  const auto file = (home.path() / "ssh_known_hosts").string();
  test::write_file(file, line("lab", "ssh-ed25519", "A") + "@revoked lab " +
                             line("", "ssh-rsa", "R").substr(1));
  const auto known = known_keys_for({file}, "lab", 22);
  bool permanent = false;
  EXPECT_TRUE(check_host_key(blob("ssh-ed25519", "A"), known, "lab", 22, permanent));
  // Same type but different key material counts as a changed key, and the message must name the
  // file and line that disagree.
  auto changed = check_host_key(blob("ssh-ed25519", "Z"), known, "lab", 22, permanent);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(permanent);
  EXPECT_EQ(changed.error(),
            "Host key verification failed: the ssh-ed25519 host key of lab differs from the one recorded in " + file +
                " line 1; if the server's key was changed on purpose, remove the old one with: ssh-keygen -R \"lab\" -f " +
                file);
  auto revoked = check_host_key(blob("ssh-rsa", "R"), known, "lab", 22, permanent);
  ASSERT_FALSE(revoked);
  EXPECT_THAT(revoked.error(), ::testing::HasSubstr("marked revoked in " + file + " line 2"));
  // Known only with another type: the server was asked for that type first and lacks it.
  auto other = check_host_key(blob("ecdsa-sha2-nistp256", "E"), known, "lab", 22, permanent);
  // A host with a recorded key is not treated as unknown just because it presents a type that was
  // never recorded.
  ASSERT_FALSE(other);
  EXPECT_TRUE(permanent);
  // Unknown hosts pass here (the caller records them).
  EXPECT_TRUE(check_host_key(blob("ssh-ed25519", "N"), {}, "new", 22, permanent));
}

// Host certificates made by ssh-keygen, checked against @cert-authority lines.
TEST(CheckHostKey, HostCertificatesThroughTheirCa) {
  test::TempHome home;
  const auto dir = home.path();
  auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "ca").string()), 0);
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "other_ca").string()), 0);
  ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host").string()), 0);
  // Each call signs the same host key again and overwrites host-cert.pub, so the blob is read back
  // at once and returned by value. The options decide what is certified: -h makes it a host
  // certificate, -n lists its principals and -V sets its validity.
  auto cert = [&](const std::string& options) {
    EXPECT_EQ(sh("ssh-keygen -q -s " + (dir / "ca").string() + " -I id " + options + " " + (dir / "host.pub").string()), 0);
    const std::string line = test::read_file(dir / "host-cert.pub");
    std::istringstream in(line);
    std::string type, b64;
    in >> type >> b64;
    return *base64_decode(b64);
  };
  auto pub = [&](const std::string& name) {
    const std::string line = test::read_file(dir / (name + ".pub"));
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  };
  const auto file = (dir / "known_hosts").string();
  test::write_file(file, "@cert-authority *.example.org " + pub("ca") + "\n");
  const auto known = known_keys_for({file}, "lab.example.org", 22);
  ASSERT_EQ(known.size(), 1u);
  bool permanent = false;
  auto trusted = check_host_key(cert("-h -n lab.example.org"), known, "lab.example.org", 22, permanent);
  ASSERT_TRUE(trusted);
  // The success value is the key the caller should record, and empty means there is nothing to
  // record.
  EXPECT_EQ(*trusted, "") << "a certificate its CA vouches for is not recorded";
  // The host among several principals: first, in the middle, last.
  for (const std::string names : {"lab.example.org,other.example.org", "a.example.org,lab.example.org,b.example.org",
                                  "other.example.org,lab.example.org"}) {
    auto listed = check_host_key(cert("-h -n " + names), known, "lab.example.org", 22, permanent);
    ASSERT_TRUE(listed) << names << ": " << listed.error();
    EXPECT_EQ(*listed, "") << names;
  }
  // A certificate that does not pass leaves the host to its plain key, as ssh does: unknown, that
  // key is the one to record; recorded, it passes; another key of its type recorded refuses.
  const std::string host_pub = pub("host");
  const std::string plain = *base64_decode(host_pub.substr(host_pub.find(' ') + 1));
  std::string forged = cert("-h -n lab.example.org");
  // The type string takes bytes 0 to 35 and the nonce's length 36 to 39, so byte 60 lies inside
  // the 32-byte nonce. The signature covers it and no longer verifies, while the embedded host key
  // stays readable.
  forged[60] ^= 1;
  // In order: another host's name, several names without this one, a user certificate for lack of
  // -h, a validity long past, and the broken signature.
  const std::vector<std::string> failing = {cert("-h -n other.example.org"), cert("-h -n a.example.org,b.example.org"),
                                            cert("-n lab.example.org"),
                                            cert("-h -n lab.example.org -V 20000101:20000102"), forged};
  for (std::size_t i = 0; i < failing.size(); ++i) {
    auto checked = check_host_key(failing[i], known, "lab.example.org", 22, permanent);
    // Only the CA line is known here, so each failure falls back to an unknown plain key, returned
    // for recording.
    ASSERT_TRUE(checked) << i << ": " << checked.error();
    EXPECT_EQ(*checked, plain) << i;
  }
  test::write_file(file, "@cert-authority *.example.org " + pub("other_ca") + "\nlab.example.org " + host_pub + "\n");
  auto untrusted = check_host_key(cert("-h -n lab.example.org"), known_keys_for({file}, "lab.example.org", 22),
                                  "lab.example.org", 22, permanent);
  ASSERT_TRUE(untrusted) << untrusted.error();
  EXPECT_EQ(*untrusted, "");
  // The ca key serves here merely as a different ed25519 key recorded for the host. The refusal
  // names the plain type, not the certificate type.
  test::write_file(file, "@cert-authority *.example.org " + pub("other_ca") + "\nlab.example.org " + pub("ca") + "\n");
  auto changed = check_host_key(cert("-h -n lab.example.org"), known_keys_for({file}, "lab.example.org", 22),
                                "lab.example.org", 22, permanent);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error(), ::testing::HasSubstr("the ssh-ed25519 host key of lab.example.org differs from the one "
                                                    "recorded in " + file + " line 2"));
  EXPECT_TRUE(permanent);
  // The host's own key revoked: its certificate is refused too, whatever CA signed it.
  test::write_file(file, "@cert-authority *.example.org " + pub("ca") + "\n@revoked * " + pub("host") + "\n");
  auto revoked = check_host_key(cert("-h -n lab.example.org"), known_keys_for({file}, "lab.example.org", 22),
                                "lab.example.org", 22, permanent);
  ASSERT_FALSE(revoked);
  EXPECT_THAT(revoked.error(), ::testing::HasSubstr("the ssh-ed25519 host key in the certificate of lab.example.org is "
                                                    "marked revoked in " + file + " line 2"));
  EXPECT_TRUE(permanent);
  // The CA itself revoked: trusted by one line, refused by the next.
  test::write_file(file, "@cert-authority *.example.org " + pub("ca") + "\n@revoked * " + pub("ca") + "\n");
  // Revocation wins even though the line trusting the same CA comes first.
  auto revoked_ca = check_host_key(cert("-h -n lab.example.org"), known_keys_for({file}, "lab.example.org", 22),
                                   "lab.example.org", 22, permanent);
  ASSERT_FALSE(revoked_ca);
  EXPECT_EQ(revoked_ca.error(), "Host key verification failed: the CA key that signed the host certificate of "
                                "lab.example.org is marked revoked in " + file + " line 2");
  EXPECT_TRUE(permanent);
}

TEST(HostKeyOrder, RecordedTypesFirst) {
  // The fields are file, line, marker, type and key; the keys can stay empty because the order
  // rests on types and markers.
  std::vector<KnownKey> known = {{"f", 1, "", "ssh-ed25519", ""}, {"f", 2, "", "ssh-rsa", ""},
                                 {"f", 3, "@revoked", "ecdsa-sha2-nistp256", ""}};
  // A recorded ssh-rsa key also moves rsa-sha2-512 forward, as that algorithm signs with the same
  // key type. The revoked ecdsa entry earns no preference, and within each group the supported
  // order is kept.
  EXPECT_EQ(host_key_order(known, {"ecdsa-sha2-nistp256", "ssh-ed25519", "rsa-sha2-512", "ssh-rsa"}),
            "ssh-ed25519,rsa-sha2-512,ssh-rsa,ecdsa-sha2-nistp256");
  EXPECT_EQ(host_key_order({}, {"a", "b"}), "a,b");
  // Certificates first where a CA is trusted for the host, after every plain key elsewhere.
  const std::vector<std::string> supported = {"ecdsa-sha2-nistp256", "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"};
  EXPECT_EQ(host_key_order({}, supported), "ecdsa-sha2-nistp256,ssh-ed25519,ssh-ed25519-cert-v01@openssh.com");
  known.push_back({"f", 4, "@cert-authority", "ssh-ed25519", ""});
  // The new CA entry moves the certificate algorithm from last to first; ssh-rsa is recorded but
  // not supported here, so it is not offered.
  EXPECT_EQ(host_key_order(known, supported), "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519,ecdsa-sha2-nistp256");
}

}  // namespace
}  // namespace ssh
}  // namespace brindlex
