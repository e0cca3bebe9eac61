#include "capture/job_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "capture/job_buffer.h"

namespace brimtrace {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// Fills the buffer as a connection does, in reads of 64 KiB, until it keeps no more or `bytes`
// were offered; returns what it kept.
size_t fill(JobBuffer& buffer, size_t bytes) {
  size_t offered = 0;
  while (offered < bytes) {
    const std::span<char> room = buffer.room(std::min<size_t>(64 * 1024, bytes - offered));
    if (room.empty()) break;
    buffer.grow(room.size());
    offered += room.size();
  }
  return buffer.view().size();
}

// However much the other jobs hold, a job keeps its first 16 MiB; past that it needs room in
// what all jobs share, and what it says when cut names the reason that cut it.
TEST(JobMemory, EveryJobKeepsItsFairShare) {
  struct Case {
    const char* name;
    size_t total;
    size_t others_hold;
    size_t job_limit;
    size_t job_size;
    size_t kept;
    const char* error;  // empty: kept whole
  };
  const Case cases[] = {
      {"room for all of it", 64 * kMiB, 0, 256 * kMiB, 40 * kMiB, 40 * kMiB, ""},
      {"others hold everything: a small job is whole", 64 * kMiB, 64 * kMiB, 256 * kMiB, 300 * 1024,
       300 * 1024, ""},
      {"others hold everything: a large job keeps 16 MiB", 64 * kMiB, 64 * kMiB, 256 * kMiB,
       40 * kMiB, 16 * kMiB,
       "job bytes memory in use by other jobs: barcodes read from the first 16 MiB"},
      {"others leave 40 MiB: kept in whole pieces", 64 * kMiB, 24 * kMiB, 256 * kMiB, 100 * kMiB,
       32 * kMiB, "job bytes memory in use by other jobs: barcodes read from the first 32 MiB"},
      {"its own limit first", 64 * kMiB, 0, 4 * kMiB, 40 * kMiB, 4 * kMiB,
       "job larger than 4 MiB: barcodes read from the first 4 MiB"},
      {"its own limit below the fair share", 64 * kMiB, 64 * kMiB, 4 * kMiB, 40 * kMiB, 4 * kMiB,
       "job larger than 4 MiB: barcodes read from the first 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobMemory memory(c.total);
    const size_t held = memory.take(c.others_hold);
    ASSERT_EQ(held, c.others_hold);
    {
      JobBuffer buffer(memory, c.job_limit);
      const size_t kept = fill(buffer, c.job_size);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(kept < c.job_size ? job_cut_error(c.job_limit, kept) : "", c.error);
      // Over the total by at most the one open job's fair share.
      EXPECT_LE(memory.used(), c.total + kJobFairShare);
    }
    EXPECT_EQ(memory.used(), held);  // all given back
  }
}

// A job's memory is handed to a later job: each job keeps exactly its own bytes, within its own
// limit, whatever the job before it held.
TEST(JobMemory, AJobReusingTheMemoryOfTheOneBeforeKeepsOnlyItsOwnBytes) {
  struct Job {
    size_t limit;
    size_t size;
    char fill;
    size_t kept;
  };
  const Job jobs[] = {
      {256 * kMiB, 9 * kMiB, 'a', 9 * kMiB},          // large: its memory is kept afterwards
      {256 * kMiB, 5 * kMiB + 7, 'b', 5 * kMiB + 7},  // smaller than the memory it reuses
      {4 * kMiB, 9 * kMiB, 'c', 4 * kMiB},            // its own limit holds in reused memory
      {256 * kMiB, 100, 'd', 100},
      {256 * kMiB, 24 * kMiB, 'e', 24 * kMiB},  // grows past the memory it reused
      {256 * kMiB, 3 * kMiB, 'f', 3 * kMiB},
      {256 * kMiB, 300 * 1024 + 3, 'g', 300 * 1024 + 3},  // ordinary jobs' memory is kept too
      {256 * kMiB, 10, 'h', 10},
      {256 * kMiB, 2 * kMiB, 'i', 2 * kMiB},
  };
  JobMemory memory(64 * kMiB);
  for (const Job& job : jobs) {
    SCOPED_TRACE(std::string(1, job.fill));
    JobBuffer buffer(memory, job.limit);
    size_t offered = 0;
    while (offered < job.size) {
      const std::span<char> room = buffer.room(std::min<size_t>(256 * 1024, job.size - offered));
      if (room.empty()) break;
      std::fill(room.begin(), room.end(), job.fill);
      buffer.grow(room.size());
      offered += room.size();
    }
    ASSERT_EQ(buffer.view().size(), job.kept);
    EXPECT_EQ(buffer.view().find_first_not_of(job.fill), std::string_view::npos);
  }
  EXPECT_EQ(memory.used(), 0u);
}

// A spool file asks for its whole size at once: past the total it gets its fair share, or what
// is left in whole MiB when that is more.
TEST(JobMemory, ATakeBeyondTheTotalIsGivenInWholeMiB) {
  JobMemory memory(40 * kMiB + 123);
  EXPECT_EQ(memory.take(20 * kMiB + 5), 20 * kMiB + 5);  // room: exactly what was asked
  EXPECT_EQ(memory.take(100 * kMiB), 20 * kMiB);         // what is left, in whole MiB
  EXPECT_EQ(memory.take(100 * kMiB), 16 * kMiB);         // nothing left: the fair share
  EXPECT_EQ(memory.take(100 * kMiB, 10 * kMiB), 6 * kMiB);
  EXPECT_EQ(memory.take(100, 16 * kMiB), 0u);
}

}  // namespace
}  // namespace brimtrace
