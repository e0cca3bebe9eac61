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

// Each failure names its step and the file, and keeps the system's own text as the root.
TEST(Files, ErrorsNameTheOperationAndThePath) {
  TempDir dir;
  const fs::path d = dir.path();
  write_text(d / "plain", "x");
  fs::create_directory(d / "target.tmp");
  fs::create_directory(d / "folder");

  struct Case {
    const char* name;
    std::function<Result<void>()> run;
    std::string message;
    std::string root;
  };
  const Case cases[] = {
      {"missing file", [&] { return read_only(d / "missing"); }, "open " + (d / "missing").string(),
       "No such file or directory"},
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
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().root().message(), c.root);
  }
  EXPECT_EQ(read_text(d / "plain"), "x");
}

TEST(Files, DescriptorHelpersNameWhatTheCallerCallsTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  ASSERT_TRUE(set_non_blocking(read_end.get(), "the pipe"));
  EXPECT_NE(::fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(set_non_blocking(read_end.get(), "the pipe", false));
  EXPECT_EQ(::fcntl(read_end.get(), F_GETFL) & O_NONBLOCK, 0);

  ASSERT_TRUE(write_all(write_end.get(), "line one\nline two", "the pipe"));
  write_end.reset();
  auto all = read_all(read_end.get(), "the pipe");
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_EQ(*all, "line one\nline two");

  auto refused = write_all(read_end.get(), "x", "the read end");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "write the read end: Bad file descriptor");
  auto closed = set_non_blocking(-1, "nothing");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().chain(), "make non-blocking nothing: Bad file descriptor");
}

}  // namespace
}  // namespace brimtrace
