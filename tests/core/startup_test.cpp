/*
 * Checks that a data directory admits one application at a time and that a refused start leaves
 * config.json as it was.
 */
#include "core/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brimtrace {
namespace {

using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;

TEST(StartupTest, OnlyOneInstancePerDataDirectory) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  // Kept in a variable so that the first application is still alive during the second start.
  auto first = start_application(dir);
  ASSERT_TRUE(first) << first.error().chain();
  const std::string config_before = read_text(dir / "config.json");
  auto second = start_application(dir);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("already running"));
  EXPECT_EQ(read_text(dir / "config.json"), config_before);
}

}  // namespace
}  // namespace brimtrace
