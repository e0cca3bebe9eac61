#include "capture/handled_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "capture/capture_harness.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

FileIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileIdentity::of(st);
}

// The list outlives the process, stays within its bound (the longest kept go first), and a file
// that is no list of ours is kept aside rather than trusted or lost.
TEST(HandledFilesTest, KeptAcrossOpeningsWithinItsBound) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "spool";
  fs::create_directories(folder);
  const fs::path list = tmp.path() / kUnmovedSpoolFilesName;
  std::vector<FileIdentity> files;
  for (int i = 0; i < 4; ++i) {
    const fs::path file = folder / ("job-" + std::to_string(i) + ".zpl");
    testing::write_text(file, std::string(static_cast<size_t>(i + 1), 'x'));
    files.push_back(identity_of(file));
  }
  {
    HandledFiles handled(list, 3);
    for (const FileIdentity& file : files) handled.remember(folder.string(), file);
    EXPECT_EQ(handled.size(), 3u);
  }
  HandledFiles reopened(list, 3);
  EXPECT_FALSE(reopened.contains(folder.string(), files[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(reopened.contains(folder.string(), files[i])) << i;
  // The same file in another folder's list is another entry.
  EXPECT_FALSE(reopened.contains((tmp.path() / "other").string(), files[1]));

  // A file changed since is not the one handled: forgotten when the list is opened.
  testing::write_text(folder / "job-3.zpl", "changed");
  EXPECT_EQ(HandledFiles(list, 3).size(), 2u);

  testing::write_text(list, "{\"files\": [{\"folder\": 7}]}");
  EXPECT_EQ(HandledFiles(list, 3).size(), 0u);
  size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    if (entry.path().filename().string().starts_with(std::string(kUnmovedSpoolFilesName) +
                                                     ".unreadable-")) {
      ++set_aside;
      EXPECT_EQ(testing::read_text(entry.path()), "{\"files\": [{\"folder\": 7}]}");
    }
  }
  EXPECT_EQ(set_aside, 1u);
}

// Capture keeps the list in the data folder, where the next start finds it.
TEST(HandledFilesTest, CaptureKeepsTheListInTheDataFolder) {
  TempDir tmp;
  const fs::path spool = tmp.path() / "spool";
  fs::create_directories(spool);
  testing::write_text(spool / "processed", "no folder");
  testing::write_settled(spool / "stuck.zpl", "^XA^FO50,50^BCN,100,Y,N,N^FD1234^FS^XZ");
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::SpoolFolder;
  settings.spoolDir = spool.string();
  CaptureTimings timings;
  timings.pass_interval = std::chrono::milliseconds(50);
  testing::CaptureHarness capture(settings, {}, timings);
  ASSERT_EQ(capture.jobs(2).size(), 2u);
  capture.runtime().stop();
  const fs::path list = capture.state().data_dir() / kUnmovedSpoolFilesName;
  EXPECT_TRUE(HandledFiles(list).contains(spool.string(), identity_of(spool / "stuck.zpl")));
}

}  // namespace
}  // namespace brimtrace
