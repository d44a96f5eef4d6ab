// The reader of commands of parts: what each part printed and its status, split at the boundary
// lines the parts' ends print.
#include "ssh/command_parts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlex {
namespace {

// An empty first part (its boundary leads the trimmed output), a status that is no number, and a
// last part cut short, which does not count.
TEST(CommandParts, PartsAndTheirStatuses) {
  const std::string b = "BRINDLEX-T-9";
  const auto parts = read_command_parts(b + " 0\nrows\n\n" + b + " 3\n\n" + b + " x\ncut", b);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "");
  EXPECT_EQ(parts[1].text, "rows\n");
  EXPECT_EQ(parts[1].status, 3);
  EXPECT_EQ(parts[2].text, "");
  EXPECT_EQ(parts[2].status, -1);
}

// At most so many parts are read; what follows the last one read is the rest, boundary lines and
// all, and the whole output when no boundary came.
TEST(CommandParts, AtMostSoManyAndTheRest) {
  const std::string b = "BRINDLEX-T-9";
  const std::string output = "S1\n" + b + " 0\nmid\n" + b + " 2\nlast\n" + b + " 7\ntail";
  std::string_view rest;
  const auto two = read_command_parts(output, b, 2, &rest);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].text, "S1");
  EXPECT_EQ(two[1].text, "mid");
  EXPECT_EQ(two[1].status, 2);
  EXPECT_EQ(rest, "last\n" + b + " 7\ntail");

  EXPECT_TRUE(read_command_parts("no parts\nhere", b, 2, &rest).empty());
  EXPECT_EQ(rest, "no parts\nhere");
  EXPECT_EQ(read_command_parts(output, b, 9, &rest).size(), 3u);
  EXPECT_EQ(rest, "tail");
}

// What a part's end prints is what the reader splits at.
TEST(CommandParts, EndOfPartPrintsTheBoundaryLine) {
  EXPECT_EQ(end_of_part("B-1", "\"$?\""), "printf '\\n%s %s\\n' 'B-1' \"$?\"\n");
}

}  // namespace
}  // namespace brindlex
