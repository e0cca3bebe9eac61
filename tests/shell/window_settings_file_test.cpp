// The window's own settings file: what it keeps, what it refuses, and what it passes over.
#include "shell/window_settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace brimtrace {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Exercises the window settings file on real files in temporary folders. Opening gives the stored
// settings, the defaults where there is no file, or an error where the content cannot be used;
// starting from the defaults works even over a broken file. A save writes the file and updates the
// settings held in memory together, and a failed one leaves those in memory as they were.
TEST(WindowSettingsFileTest, AMissingFileGivesTheDefaultsAndWritesNothing) {
  TempDir dir;
  auto file = WindowSettingsFile::open(dir.path());
  ASSERT_TRUE(file) << file.error().chain();
  EXPECT_FALSE(file->settings().keepCapturingWhenClosed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / WindowSettingsFile::kFileName));
}

TEST(WindowSettingsFileTest, SavedSettingsAreReadBackPrivately) {
  TempDir dir;
  auto file = WindowSettingsFile::open(dir.path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->save({.keepCapturingWhenClosed = true}));
  EXPECT_TRUE(file->settings().keepCapturingWhenClosed);

  const auto path = dir.path() / WindowSettingsFile::kFileName;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type; 0600 lets only the owner read and
  // write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = WindowSettingsFile::open(dir.path());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(again->settings().keepCapturingWhenClosed);
  // Compares the exact text, so the two-space indent and the final newline are part of what is
  // kept.
  EXPECT_EQ(read_text(path), "{\n  \"keepCapturingWhenClosed\": true\n}\n");
}

TEST(WindowSettingsFileTest, ReadsWhatItKnowsAndRefusesWhatItCannotRead) {
  struct Case {
    const char* content;
    std::optional<bool> keep;  // nullopt: the file is refused
  } cases[] = {
      {R"({"keepCapturingWhenClosed": true})", true},
      {R"({})", false},
      // A newer version's keys beside ours.
      {R"({"keepCapturingWhenClosed": true, "startHidden": false})", true},
      {R"({"keepCapturingWhenClosed": "yes"})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"keepCapturingWhenClosed": true, "keepCapturingWhenClosed": false})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no file from the case before can be read.
    TempDir dir;
    write_text(dir.path() / WindowSettingsFile::kFileName, c.content);
    auto file = WindowSettingsFile::open(dir.path());
    // Tests whether a value is expected, not whether it is true: the empty object expects false
    // and still takes this branch.
    if (c.keep) {
      // The message after << is evaluated only when the check fails, which is the only time file
      // holds an error to read.
      ASSERT_TRUE(file) << c.content << ": " << file.error().chain();
      EXPECT_EQ(file->settings().keepCapturingWhenClosed, *c.keep) << c.content;
    } else {
      ASSERT_FALSE(file) << c.content;
      EXPECT_TRUE(file.error().chain().starts_with("read window settings "))
          << file.error().chain();
    }
  }
}

TEST(WindowSettingsFileTest, TheDefaultsReplaceAnUnreadableFileWhenSaved) {
  TempDir dir;
  const auto path = dir.path() / WindowSettingsFile::kFileName;
  // The same content that open refuses in the test above.
  write_text(path, "{");
  WindowSettingsFile file = WindowSettingsFile::defaults(dir.path());
  EXPECT_FALSE(file.settings().keepCapturingWhenClosed);
  ASSERT_TRUE(file.save({.keepCapturingWhenClosed = true}));
  EXPECT_EQ(read_text(path), "{\n  \"keepCapturingWhenClosed\": true\n}\n");
}

TEST(WindowSettingsFileTest, AFailedSaveChangesNothing) {
  TempDir dir;
  // The folder is never created. Opening still succeeds because a missing file means defaults, so
  // the failure first appears in save.
  auto file = WindowSettingsFile::open(dir.path() / "gone");
  ASSERT_TRUE(file);
  auto saved = file->save({.keepCapturingWhenClosed = true});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("save window settings "))
      << saved.error().message();
  EXPECT_FALSE(file->settings().keepCapturingWhenClosed);
}

}  // namespace
}  // namespace brimtrace
