/*
 * Checks the creation, storage and renewal of the token kept in the mcp_token file.
 * load_or_create_mcp_token returns a stored token or writes a new one, while regenerate_mcp_token
 * replaces whatever is there. The file tests run in a temporary home and look at the content and
 * permission bits on disk as well as the returned value.
 */
#include "core/token.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <set>

#include "support/temp_home.hpp"

namespace brindlex {
namespace {
namespace fs = std::filesystem;

mode_t file_mode(const fs::path& p) {
  // EXPECT is used because ASSERT cannot return from a function with a result. The mask drops the
  // file type and keeps the permission bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A token is 32 bytes in URL-safe Base64 without padding: checked by decoding with OpenSSL.
void expect_well_formed(const std::string& token) {
  // 32 bytes are 256 bits, which at six bits a character take 43 characters. A failing ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(token.size(), 43u) << token;
  std::string standard = token;
  for (char& c : standard) {
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  standard += '=';
  unsigned char bytes[40];
  // OpenSSL counts the padded position as a zero byte, so 44 characters decode to 33 bytes, of
  // which 32 are the token.
  ASSERT_EQ(EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(standard.data()), 44), 33);
  unsigned char again[48];
  // The last character carries just four bits of data. Encoding again exposes a token whose two
  // spare bits are not zero.
  ASSERT_EQ(EVP_EncodeBlock(again, bytes, 32), 44);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(again), 44), standard) << "not a canonical encoding of 32 bytes";
}

TEST(Token, GenerateGivesDistinctWellFormedTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = generate_token();
    expect_well_formed(t);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

class TokenFile : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path path() const { return home.app_dir() / "mcp_token"; }
};

TEST_F(TokenFile, PathIsBesideTheSettings) { EXPECT_EQ(mcp_token_path(), home.app_dir() / "mcp_token"); }

TEST_F(TokenFile, CreatedOnceOwnerOnlyAndKept) {
  // With an empty umask the 0600 must come from the code itself. The old mask is restored before
  // the first assertion, so a failure cannot leave it changed.
  const mode_t old = ::umask(0);
  auto t = load_or_create_mcp_token();
  ::umask(old);
  ASSERT_TRUE(t) << t.error();
  expect_well_formed(*t);
  EXPECT_EQ(test::read_file(path()), *t) << "the file holds the token alone, no line break";
  EXPECT_EQ(file_mode(path()), 0600u);

  struct stat before {};
  ::stat(path().c_str(), &before);
  auto again = load_or_create_mcp_token();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *t);
  struct stat after {};
  ::stat(path().c_str(), &after);
  // A new file moved over the old one would show a different inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "an existing token is not rewritten";
}

TEST_F(TokenFile, StoredTokenIsTrimmedAndFileLeftAlone) {
  // Unicode white space is trimmed too: here a no-break space and an ideographic space. The
  // literal is split because "abc" would otherwise be read as part of the hex escape.
  for (const std::string& stored : {std::string("abc-token\n"), std::string("  abc-token \r\n\t"),
                                    std::string("\xC2\xA0" "abc-token\xE3\x80\x80")}) {
    test::write_file(path(), stored);
    auto t = load_or_create_mcp_token();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, "abc-token");
    EXPECT_EQ(test::read_file(path()), stored);
  }
}

TEST_F(TokenFile, WhiteSpaceOnlyFileIsReplaced) {
  // An empty or blank file counts as having no token. The looser mode set below shows that the
  // replacement ends up owner-only.
  for (const std::string& stored : {std::string(""), std::string(" \n\t\r\n")}) {
    test::write_file(path(), stored);
    ::chmod(path().c_str(), 0644);
    auto t = load_or_create_mcp_token();
    ASSERT_TRUE(t) << t.error();
    expect_well_formed(*t);
    EXPECT_EQ(test::read_file(path()), *t);
    EXPECT_EQ(file_mode(path()), 0600u);
  }
}

TEST_F(TokenFile, UnreadableFileIsAnErrorAndLeftUnchanged) {
  // These bytes are not valid UTF-8. Unlike a blank file, such content is reported and kept, not
  // overwritten.
  const std::string bad = "tok\xFF\xFE" "en";
  test::write_file(path(), bad);
  auto t = load_or_create_mcp_token();
  ASSERT_FALSE(t);
  EXPECT_FALSE(t.error().empty());
  EXPECT_EQ(test::read_file(path()), bad);

  fs::remove(path());
  fs::create_directories(path());  // a directory cannot be read as the token
  t = load_or_create_mcp_token();
  ASSERT_FALSE(t);
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(TokenFile, TokenOthersCanReadIsMadeOwnerOnlyAndKept) {
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    test::write_file(path(), "kept-token\n");
    ASSERT_EQ(::chmod(path().c_str(), mode), 0);
    auto t = load_or_create_mcp_token();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, "kept-token");
    // Only the group and other bits are cleared: 0644 & 0700 is 0600.
    EXPECT_EQ(file_mode(path()), mode & 0700) << std::oct << mode;
  }
}

TEST_F(TokenFile, RegenerateAlwaysWritesANewToken) {
  auto first = load_or_create_mcp_token();
  ASSERT_TRUE(first);
  ::chmod(path().c_str(), 0644);
  auto second = regenerate_mcp_token();
  ASSERT_TRUE(second) << second.error();
  expect_well_formed(*second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(test::read_file(path()), *second);
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_EQ(*load_or_create_mcp_token(), *second);
}

TEST_F(TokenFile, DirectoryFailureIsAnError) {
  // A plain file stands where the configuration directory should be, so nothing can be created
  // beneath it and both calls must fail.
  test::write_file(home.path() / "plain", "x");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "plain").c_str(), 1);
  EXPECT_FALSE(load_or_create_mcp_token());
  EXPECT_FALSE(regenerate_mcp_token());
}

}  // namespace
}  // namespace brindlex
