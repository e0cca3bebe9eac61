// Jobs that try to record more than any label prints: over-long barcode fields, PDFs that happen
// to hold ZPL bytes, jobs that hold the memory all jobs share.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture_harness.h"
#include "loopback_peers.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureHarness;
using testing::write_settled;

constexpr size_t kMiB = 1024 * 1024;

CaptureTimings quick_timings() {
  CaptureTimings timings;
  timings.job_silence = 250ms;
  timings.settle = 100ms;
  timings.pass_interval = 50ms;
  timings.stop_grace = 300ms;
  return timings;
}

void send_and_close(uint16_t port, const std::string& bytes) {
  UniqueFd client = testing::connect_loopback(port);
  testing::send_all(client.get(), bytes);
}

std::vector<std::string> notes_of(const ordered_json& job) {
  std::vector<std::string> notes;
  if (job.contains("notes")) {
    for (const auto& note : job["notes"]) notes.push_back(note.get<std::string>());
  }
  return notes;
}

// Each job through the RAW port and through a spool folder records what a printer would print of
// it, and no more.
TEST(JobBounds, WhatAJobRecords) {
  const std::string fits(8192, '7');
  const std::string over_note = "barcode field longer than 8 KiB not read (label 1)";
  struct Case {
    const char* name;
    std::string job;
    std::vector<std::string> values;
    std::optional<std::vector<std::string>> notes;  // unset: not looked at
  };
  const Case cases[] = {
      {"a value of 8 KiB", "^XA^BCN,100^FD" + fits + "^FS^XZ", {fits}, {{}}},
      {"a value of 8 KiB and one byte", "^XA^BCN,100^FD" + fits + "7^FS^XZ", {}, {{over_note}}},
      {"a 100 MB field without its end",
       "^XA^BCN,100^FD" + std::string(100'000'000, '7'),
       {},
       {{over_note}}},
      {"a PDF holding a label in a stream",
       "%PDF-1.4\n1 0 obj\n<< /Length 29 >>\nstream\n^XA^BCN^FDNOT-A-LABEL^FS^XZ\n"
       "endstream\nendobj\n%%EOF\n",
       {},
       std::nullopt},  // what keeps the broken PDF from being read is its reader's to say
  };
  testing::TempDir tmp;
  const fs::path spool = tmp.path() / "spool";
  fs::create_directories(spool);
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::Both;
  settings.listenAddr = "127.0.0.1:0";
  settings.spoolDir = spool.string();
  CaptureHarness capture(settings, {}, quick_timings());
  size_t count = 0;
  size_t scans = 0;
  for (const Case& c : cases) {
    for (const bool raw : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (raw ? " through the RAW port" : " in a spool folder"));
      if (raw) {
        send_and_close(capture.port(), c.job);
      } else {
        write_settled(spool / ("job" + std::to_string(count) + ".prn"), c.job);
      }
      auto jobs = capture.jobs(++count);
      ASSERT_EQ(jobs.size(), count);
      const ordered_json& job = jobs.back();
      EXPECT_EQ(job["bytes"], c.job.size());
      EXPECT_TRUE(job["error"].is_null()) << job["error"];
      std::vector<std::string> values;
      for (const auto& barcode : job["barcodes"])
        values.push_back(barcode["value"].get<std::string>());
      EXPECT_EQ(values, c.values);
      if (c.notes) {
        EXPECT_EQ(notes_of(job), *c.notes);
      }
      scans += c.values.size();
      EXPECT_EQ(capture.state().pending_count(), scans);
    }
  }
  // Only the two 8 KiB values are queued: the file stays the size of what it holds.
  EXPECT_LT(fs::file_size(capture.state().pending_path()), 64 * 1024u);
}

// Jobs holding all the memory that jobs share leave every other job its first 16 MiB: a small
// label sent meanwhile keeps its barcode, past the first piece of memory a job gets anyway.
TEST(JobBounds, JobsHoldingTheSharedMemoryDoNotStarveAnother) {
  CaptureTimings timings = quick_timings();
  timings.job_silence = 30s;  // the holders stay open while the small job comes and goes
  timings.job_keep_limit = 64 * kMiB;
  timings.total_keep_limit = 32 * kMiB;
  AppConfig settings = make_default_config();
  settings.listenAddr = "127.0.0.1:0";
  CaptureHarness capture(settings, {}, timings);

  const std::string hold = testing::zpl_label("HOLD", 24 * kMiB);
  std::vector<UniqueFd> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(testing::connect_loopback(capture.port()));
    testing::send_all(holders.back().get(), hold);
  }
  const std::string small = "^XA^FX" + std::string(300 * 1024, 'x') + "^FS^BCN^FDSMALL-1^FS^XZ";
  send_and_close(capture.port(), small);
  auto jobs = capture.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["bytes"], small.size());
  EXPECT_TRUE(jobs[0]["error"].is_null()) << jobs[0]["error"];
  ASSERT_EQ(jobs[0]["barcodes"].size(), 1u);
  EXPECT_EQ(jobs[0]["barcodes"][0]["value"], "SMALL-1");

  // The holders between them cannot both keep 24 MiB of 32: what a cut one says is the truth.
  for (UniqueFd& holder : holders) ::shutdown(holder.get(), SHUT_WR);
  jobs = capture.jobs(3);
  ASSERT_EQ(jobs.size(), 3u);
  size_t cut = 0;
  for (size_t i = 1; i < jobs.size(); ++i) {
    if (jobs[i]["error"].is_null()) continue;
    ++cut;
    EXPECT_EQ(jobs[i]["error"],
              "job bytes memory in use by other jobs: barcodes read from the first 16 MiB");
  }
  EXPECT_GE(cut, 1u);
}

}  // namespace
}  // namespace brimtrace
