#include "ssh/known_hosts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.hpp"

namespace brindlex {
namespace {

TEST(ForgetKnownHost, DropsOnlyThatHostsNames) {
  test::TempHome home;
  const auto file = home.app_dir() / "known_hosts";
  EXPECT_TRUE(forget_known_host("203.0.113.5"));  // no file yet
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
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(forget_known_host("203.0.113.5", 2222));
  EXPECT_EQ(test::read_file(file).find("2222"), std::string::npos);
}

}  // namespace
}  // namespace brindlex
