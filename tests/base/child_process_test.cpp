#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

using testing::TempDir;

std::string varied_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

std::expected<ChildResult, ChildFailure> run_shell(const std::string& script,
                                                   const ChildOptions& options = {}) {
  return run_child("sh", {"-c", script}, options);
}

// Several megabytes both ways, with children that write a lot before, while and after reading:
// if feeding and reading were not interleaved, the pipes would fill up and both sides would hang.
TEST(RunChild, FeedsInputWhileReadingBothOutputs) {
  const std::string input = varied_bytes(6 * 1024 * 1024 + 17);
  struct Case {
    const char* script;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"cat", input, ""},
      {"head -c 3000000 /dev/zero >&2; cat", input, std::string(3000000, '\0')},
      {"tee /dev/stderr", input, input},
      {"cat >&2; printf done", "done", input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_shell(c.script, {.input = input});
    ASSERT_TRUE(result.has_value()) << result.error().error.message();
    EXPECT_TRUE(result->success());
    EXPECT_TRUE(result->out == c.out) << "stdout size " << result->out.size();
    EXPECT_TRUE(result->err == c.err) << "stderr size " << result->err.size();
  }
}

TEST(RunChild, ArgumentsArePassedAsIsWithoutAShell) {
  auto result = run_child("printf", {"%s|", "a b", "$HOME", "*", "'q'", ""});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->out, "a b|$HOME|*|'q'||");
}

TEST(RunChild, StreamsCanBeDiscardedAndInputDefaultsToEmpty) {
  // Without input, standard input is empty rather than the caller's own: cat ends at once.
  auto result =
      run_shell("cat; echo out; echo err >&2",
                {.input = std::nullopt, .out = ChildStream::Discard, .err = ChildStream::Capture});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "err\n");
}

TEST(RunChild, OnlyExitStatusZeroIsSuccess) {
  struct Case {
    const char* script;
    bool exited;
    int status;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", true, 0, true},
      {"exit 3", true, 3, false},
      {"kill -TERM $$", false, -1, false},
      {"kill -KILL $$", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_shell(c.script);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exited, c.exited);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->success(), c.success);
  }
}

TEST(RunChild, NotFoundIsToldApartFromOtherStartFailures) {
  TempDir dir;
  const auto not_executable = dir.path() / "not-executable";
  testing::write_text(not_executable, "#!/bin/sh\nexit 0\n");
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::string program;
    ChildFailure::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"brimtrace-no-such-program", ChildFailure::Kind::NotFound, "No such file or directory"},
      {(dir.path() / "missing").string(), ChildFailure::Kind::NotFound,
       "No such file or directory"},
      {not_executable.string(), ChildFailure::Kind::StartFailed, "Permission denied"},
      {dir.path().string(), ChildFailure::Kind::StartFailed, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = run_child(c.program, {}, {.input = "ignored"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().error.message(), c.text);
  }
}

// A child that stops reading must neither kill this process with SIGPIPE nor hide its own
// failure behind the broken input.
TEST(RunChild, ChildThatClosesItsInputEarly) {
  const std::string input = varied_bytes(8 * 1024 * 1024);

  auto failed = run_shell("echo 'no such queue' >&2; exit 2", {.input = input});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 2);
  EXPECT_EQ(failed->err, "no such queue\n");

  // Ending "successfully" without taking the input means the input was not delivered.
  auto partial = run_shell("head -c 10 >/dev/null; exit 0", {.input = input});
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().kind, ChildFailure::Kind::InputFailed);
  EXPECT_EQ(partial.error().error.message(), "Broken pipe");
}

// Overrides replace an inherited variable of the same name (never a second copy of it), add
// missing ones, and leave the rest of the environment as it was.
TEST(RunChild, EnvironmentOverridesReplaceOnlyTheNamedVariables) {
  ::setenv("BRIMTRACE_TEST_KEPT", "kept", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const std::string_view overrides[] = {"LC_ALL=C", "BRIMTRACE_TEST_ADDED=added"};
  auto run = run_shell(
      "env | grep -c '^LC_ALL='; echo \"$LC_ALL $BRIMTRACE_TEST_ADDED $BRIMTRACE_TEST_KEPT\"",
      {.environment = overrides});
  ::unsetenv("LC_ALL");
  ::unsetenv("BRIMTRACE_TEST_KEPT");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "1\nC added kept\n");
}

// No child holds its caller for ever: one that never ends, never reads and never writes is
// killed after its bound, even after closing every pipe; one that keeps making progress is not.
TEST(RunChild, BoundsEndAHangingChild) {
  using std::chrono::milliseconds;
  struct Case {
    const char* script;
    ChildOptions options;
    std::optional<std::string> failure;  // absent: runs to its end
  };
  const Case cases[] = {
      {"exec sleep 1000", {.no_progress_limit = milliseconds(200)}, "made no progress for 200 ms"},
      {"exec sleep 1000",
       {.input = "job", .no_progress_limit = milliseconds(200)},
       "made no progress for 200 ms"},
      {"exec sleep 1000 <&- >&- 2>&-", {.time_limit = milliseconds(300)}, "ran longer than 300 ms"},
      {"exec sleep 1000 <&- >&- 2>&-",
       {.no_progress_limit = milliseconds(300)},
       "made no progress for 300 ms"},
      {"for i in 1 2 3 4 5 6 7 8; do echo x; sleep 0.1; done",
       {.no_progress_limit = milliseconds(400)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_shell(c.script, c.options);
    if (!c.failure) {
      ASSERT_TRUE(result.has_value()) << result.error().error.message();
      EXPECT_TRUE(result->success());
      EXPECT_EQ(result->out, "x\nx\nx\nx\nx\nx\nx\nx\n");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ChildFailure::Kind::TimedOut);
    EXPECT_EQ(result.error().error.message(), *c.failure);
  }
}

TEST(RunChild, CancelDescriptorKillsTheChild) {
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t one = 1;
    EXPECT_EQ(::write(cancel.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  auto result = run_shell("exec sleep 1000", {.input = "never read", .cancel_fd = cancel.get()});
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ChildFailure::Kind::Cancelled);
}

// A file is fed from its current offset in pieces, never read whole first.
TEST(RunChild, FeedsTheRestOfAFile) {
  TempDir dir;
  const std::string bytes = varied_bytes(5 * 1024 * 1024 + 3);
  testing::write_text(dir.path() / "job.prn", bytes);
  UniqueFd file(::open((dir.path() / "job.prn").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::lseek(file.get(), 10, SEEK_SET), 10);
  auto result = run_shell("cat", {.input_file = file.get()});
  ASSERT_TRUE(result.has_value()) << result.error().error.message();
  EXPECT_TRUE(result->success());
  EXPECT_TRUE(result->out == bytes.substr(10)) << "stdout size " << result->out.size();
}

// Returns only when the program could not start; on success this test would be gone.
TEST(ReplaceProcess, FailureNamesTheProgram) {
  const Error error = replace_process("/nonexistent/program", {"program", "--flag"});
  EXPECT_EQ(error.chain(), "start /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace brimtrace
