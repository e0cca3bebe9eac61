#include "updater/version_compare.h"

#include <gtest/gtest.h>

namespace brimtrace {
namespace {

TEST(VersionCompare, OrdersDottedNumbersPieceByPiece) {
  struct Case {
    const char* left;
    const char* right;
    int expected;  // -1 older, 0 equal, 1 newer
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},   // numbers, not text
      {"0.1.7.0", "0.1.7", 0},  // a missing piece counts as 0
      {"0.1.7", "0.1.7.1", -1},
      {"0.1.7", "0.1.7", 0},
      {"0.2.0", "0.1.7", 1},
      {"1.8-beta", "1.8", 0},  // the number at the start of a piece
      {"1.8-beta", "1.9", -1},
      {"1.beta", "1.0", 0},  // no leading digit counts as 0
      {"v2.0", "1.0", -1},   // "v2" counts as 0
      {"1.007", "1.7", 0},   // leading zeros are still the same number
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1..2", "1.0.2", 0},  // an empty piece is 0
      {"2.", "2", 0},
      // Longer than any machine integer: still compared exactly.
      {"1.123456789012345678901234567890", "1.123456789012345678901234567889", 1},
      {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    auto order = compare_versions(c.left, c.right);
    int got = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(got, c.expected);
    // The other way round gives the opposite answer.
    auto reverse = compare_versions(c.right, c.left);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.expected);
    EXPECT_EQ(is_newer_version(c.left, c.right), c.expected == 1);
  }
}

}  // namespace
}  // namespace brimtrace
