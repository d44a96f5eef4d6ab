// The one random source: the words made from it have the lengths and alphabets their users expect.
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brindlex {
namespace {

TEST(Random, WordsHaveTheirLengthAndAlphabet) {
  const std::string hex = random_hex(8);
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  const std::string url = random_base64url(12);
  EXPECT_EQ(url.size(), 16u);
  const std::string token = random_token();
  EXPECT_EQ(token.size(), 43u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  EXPECT_EQ(url.find_first_not_of(alphabet), std::string::npos) << url;
  EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
  EXPECT_EQ(random_hex(0), "");
}

TEST(Random, WordsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_hex(8));
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace brindlex
