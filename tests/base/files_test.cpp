/*
 * Runs the file helpers against a real temporary folder and checks both what they leave on disk
 * and the exact text of their errors. Small wrappers drop the value of a helper's result, so that
 * one table can hold different failing calls as functions of the same type. The replacement by
 * hand passes one descriptor and one name through its steps in order: create, write, set the mode,
 * flush, close, rename, flush the folder. Each test makes its own TempDir, so no test sees
 * another's files.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Files, ReplaceFileAndReadItBack) {
  TempDir dir;
  const fs::path path = dir.path() / "config.json";
  ASSERT_TRUE(replace_file(path, "old"));
  // 100000 + 3 = 100003 bytes: the size and the last three characters together show that nothing
  // of "old" is left and that the end arrived.
  ASSERT_TRUE(replace_file(path, std::string(100000, 'x') + "end"));
  auto read = read_file(path);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->size(), 100003u);
  EXPECT_TRUE(read->ends_with("end"));
  EXPECT_FALSE(fs::exists(dir.path() / "config.tmp"));
}

Result<void> read_only(const fs::path& path) {
  TRY(read_file(path));
  return {};
}

Result<void> status_only(const fs::path& path) {
  TRY(file_status(path));
  return {};
}

Result<void> link_only(const fs::path& path) {
  TRY(read_link(path));
  return {};
}

// `name` is a local, changeable string because create_unique_file writes the name it chose back
// into it. On failure the error still shows the pattern with its X's.
Result<void> unique_in(const fs::path& folder) {
  std::string name = (folder / "x-XXXXXX").string();
  TRY(create_unique_file(name));
  return {};
}

// Each failure names its step and the file, and keeps the system's own text as the root.
TEST(Files, ErrorsNameTheOperationAndThePath) {
  TempDir dir;
  const fs::path d = dir.path();
  write_text(d / "plain", "x");
  // Stands where replace_file wants its temporary file: for target.json that is target.tmp, so the
  // open fails before anything is written.
  fs::create_directory(d / "target.tmp");
  fs::create_directory(d / "folder");

  struct Case {
    const char* name;
    // Holds the call back until the loop runs it, so that a failure is reported under its case
    // name.
    std::function<Result<void>()> run;
    std::string message;
    std::string root;
  };
  // The step named depends on where the system refuses: a missing file fails at the open, but a
  // folder can be opened for reading and fails only at the read.
  const Case cases[] = {
      {"missing file", [&] { return read_only(d / "missing"); }, "open " + (d / "missing").string(),
       "No such file or directory"},
      {"rename of a missing file", [&] { return rename_file(d / "missing", d / "other"); },
       "rename " + (d / "missing").string() + " to " + (d / "other").string(),
       "No such file or directory"},
      {"delete of a folder", [&] { return remove_file(d / "folder"); },
       "delete " + (d / "folder").string(), "Is a directory"},
      {"status of a missing file", [&]() -> Result<void> { return status_only(d / "missing"); },
       "stat " + (d / "missing").string(), "No such file or directory"},
      {"link that is a plain file", [&]() -> Result<void> { return link_only(d / "plain"); },
       "read link " + (d / "plain").string(), "Invalid argument"},
      {"flush of a missing folder", [&] { return sync_directory(d / "missing"); },
       "open " + (d / "missing").string(), "No such file or directory"},
      {"unique file in a missing folder",
       [&]() -> Result<void> { return unique_in(d / "missing"); },
       "create " + (d / "missing" / "x-XXXXXX").string(), "No such file or directory"},
      {"directory read as a file", [&] { return read_only(d / "folder"); },
       "read " + (d / "folder").string(), "Is a directory"},
      {"temporary file is a directory", [&] { return replace_file(d / "target.json", "{}"); },
       "open " + (d / "target.tmp").string(), "Is a directory"},
      {"folder below a file", [&] { return make_directories(d / "plain" / "sub"); },
       "create directory " + (d / "plain" / "sub").string(), "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> result = c.run();
    // An ASSERT, because the next lines read error(), which only a failed result has.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().root().message(), c.root);
  }
  EXPECT_EQ(read_text(d / "plain"), "x");
}

TEST(Files, DescriptorHelpersNameWhatTheCallerCallsTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both ends get an owner at once, so a failed ASSERT further down still closes them.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  ASSERT_TRUE(set_non_blocking(read_end.get(), "the pipe"));
  EXPECT_NE(::fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(set_non_blocking(read_end.get(), "the pipe", false));
  EXPECT_EQ(::fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);

  // These 17 bytes fit in the pipe's buffer, so the write ends although nothing has been read yet.
  ASSERT_TRUE(write_all(write_end.get(), "line one\nline two", "the pipe"));
  // read_all goes on to the end of the data, which a pipe reports only once its last write end is
  // closed. Without this the read below would wait forever.
  write_end.reset();
  auto all = read_all(read_end.get(), "the pipe");
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(*all, "line one\nline two");

  // The descriptor is open, but only for reading, and the system reports that with the same error
  // as for a closed one.
  auto refused = write_all(read_end.get(), "x", "the read end");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "write the read end: Bad file descriptor");
  auto closed = set_non_blocking(-1, "nothing");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain(), "make non-blocking nothing: Bad file descriptor");
}

// The steps of a replacement done by hand: a new unique name, its mode, a flush, a checked close
// and the rename over the old file.
TEST(Files, StepsOfAReplacementByHand) {
  TempDir dir;
  const fs::path target = dir.path() / "program";
  write_text(target, "old");
  // In the target's own folder, because a rename cannot cross file systems.
  std::string name = (dir.path() / ".program-XXXXXX").string();
  auto fd = create_unique_file(name);
  ASSERT_TRUE(fd) << fd.error().chain();
  // The X's are gone: `name` now holds the real name, which every later step needs.
  EXPECT_FALSE(name.ends_with("XXXXXX"));
  ASSERT_TRUE(write_all(fd->get(), "new", name));
  // Set before the rename, so the target never appears under its name with another mode.
  ASSERT_TRUE(set_mode(fd->get(), name, 0751));
  ASSERT_TRUE(sync_file(fd->get(), name));
  // Hands the descriptor over: `fd` must not be used after this line.
  ASSERT_TRUE(close_file(std::move(*fd), name));
  ASSERT_TRUE(rename_file(name, target));
  // Flushing the file covers its content; the rename is a change to the folder and needs a flush
  // of its own.
  ASSERT_TRUE(sync_directory(dir.path()));
  EXPECT_EQ(read_text(target), "new");
  auto status = file_status(target);
  ASSERT_TRUE(status) << status.error().chain();
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(status->st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(name));

  // Deleting is done once there is nothing left, whether or not it was there.
  ASSERT_TRUE(remove_file(target));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(remove_file(target));

  // The target does not exist: read_link returns the stored text without following it.
  fs::create_symlink("somewhere/else", dir.path() / "link");
  auto link = read_link(dir.path() / "link");
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_EQ(*link, "somewhere/else");
  // Longer than a first guess at the size.
  const std::string long_target(1000, 'a');
  fs::create_symlink(long_target, dir.path() / "long");
  EXPECT_EQ(read_link(dir.path() / "long").value_or(""), long_target);
}

// The lock belongs to the open, not to the process, so two opens of one folder compete even within
// this test. A refusal is the value false; an error is kept for calls that could not be made, such
// as one on descriptor -1.
TEST(Files, ExclusiveLockIsRefusedToASecondOpenUntilTheFirstCloses) {
  TempDir dir;
  auto first = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  auto second = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(try_lock_exclusive(first->get(), "first"), true);
  EXPECT_EQ(try_lock_exclusive(second->get(), "second"), false);
  // Closing the descriptor is what gives the lock up; there is no separate unlock.
  first->reset();
  EXPECT_EQ(try_lock_exclusive(second->get(), "second"), true);

  auto closed = try_lock_exclusive(-1, "nothing");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain(), "lock nothing: Bad file descriptor");
}

}  // namespace
}  // namespace brimtrace
