/*
 * Pins the exact text of log lines, captured from stderr, and the way errors are chained.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"

namespace brimtrace {
namespace {

TEST(Log, OneLinePerMessageWithTheJournalPriorityAndTheWholeChain) {
  ::testing::internal::CaptureStderr();
  // "Is a directory" appears twice: as the outer message, and as the root that system_error adds
  // for EISDIR.
  log_error("save_config failed", Error("Is a directory", system_error("open /d/x.tmp", EISDIR)));
  // The line break and the carriage return each become a space, hence the one left at the end.
  log(LogLevel::Info, "first\nsecond\r");
  log_warning("spool folder not created", Error("create directory /s", Error("Read-only")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "<3>save_config failed: Is a directory: open /d/x.tmp: Is a directory\n"
            "<6>first second \n"
            "<4>spool folder not created: create directory /s: Read-only\n");
}

TEST(Error, RootTextOutermostKeepsTheStoryBeneath) {
  const Error error = root_text_outermost(system_error("open /d/config.tmp", EACCES));
  EXPECT_EQ(error.message(), "Permission denied");
  EXPECT_EQ(error.chain(), "Permission denied: open /d/config.tmp: Permission denied");
  // A lone error is already its own root, so nothing is repeated.
  EXPECT_EQ(root_text_outermost(Error("plain")).chain(), "plain");
}

}  // namespace
}  // namespace brimtrace
