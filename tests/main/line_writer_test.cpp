// The headless host's output queue against a reader that stops reading.
#include "main/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"

namespace brimtrace {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // The smallest pipe, so that one long line fills it.
    EXPECT_GT(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(LineWriterTest, GivesUpAtTheEndOfItsGraceWhenNobodyReads) {
  Pipe pipe;
  auto writer = LineWriter::start(pipe.write_end.get(), {.max_lines = 2, .max_replies = 10});
  ASSERT_TRUE(writer) << writer.error().chain();
  const std::string long_reply(10000, 'r');
  (*writer)->reply(long_reply);  // fills the pipe and holds the writer
  for (int i = 1; i <= 5; ++i) (*writer)->event("e" + std::to_string(i));
  (*writer)->reply("answer");
  (*writer)->finish(std::chrono::seconds(0));  // nothing more is taken; the grace is below

  // finish() returned although the pipe stayed full; what is there is the start of the reply.
  pipe.write_end.reset();
  auto got = read_all(pipe.read_end.get(), "pipe");
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), long_reply.size() + 1);
}

TEST(LineWriterTest, ReaderThatCatchesUpGetsEverythingInOrderWithTheDropCount) {
  Pipe pipe;
  auto writer = LineWriter::start(pipe.write_end.get(), {.max_lines = 2, .max_replies = 10});
  ASSERT_TRUE(writer) << writer.error().chain();
  const std::string long_reply(10000, 'r');
  (*writer)->reply(long_reply);
  for (int i = 1; i <= 5; ++i) (*writer)->event("e" + std::to_string(i));
  (*writer)->reply("answer");

  std::string text;
  // Read until the drop notice, the last line the writer has to give.
  while (text.find("events-dropped") == std::string::npos || text.back() != '\n') {
    char buffer[4096];
    ssize_t n = ::read(pipe.read_end.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    text.append(buffer, static_cast<size_t>(n));
  }
  (*writer)->finish(std::chrono::seconds(5));
  EXPECT_EQ(split_lines(text),
            (std::vector<std::string>{long_reply, "e1", "answer",
                                      R"({"event":"events-dropped","payload":{"count":4}})"}));
}

// A line many times the pipe's size leaves in pieces as large as the reader makes room for; a file
// takes no such question and gets plain writes. Either way every byte arrives once, in order.
TEST(LineWriterTest, LongLinesArriveWholeInAPipeAndInAFile) {
  std::string long_event(300'000, 'x');
  for (size_t i = 0; i < long_event.size(); i += 997)
    long_event[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> sent = {long_event, "short", long_event + "2"};
  std::string expected;
  for (const std::string& line : sent) expected += line + '\n';

  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "file" : "pipe");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    std::FILE* file = to_file ? std::tmpfile() : nullptr;
    const int out = to_file ? ::fileno(file) : write_end.get();
    std::string got;
    std::thread reader;
    if (!to_file) {
      reader = std::thread([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
      });
    }
    {
      auto writer = LineWriter::start(out, {});
      ASSERT_TRUE(writer) << writer.error().chain();
      for (const std::string& line : sent) (*writer)->event(line);
      (*writer)->finish(std::chrono::seconds(10));
    }
    if (to_file) {
      ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
      auto read = read_all(::fileno(file), "file");
      std::fclose(file);
      ASSERT_TRUE(read) << read.error().chain();
      got = *read;
    } else {
      write_end.reset();
      reader.join();
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

}  // namespace
}  // namespace brimtrace
