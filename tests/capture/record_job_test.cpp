#include "capture/record_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "model/json_forms.h"
#include "support/test_support.h"
#include "zpl/extract_barcodes.h"

namespace brimtrace {
namespace {

using testing::RecordingEvents;
using testing::TempDir;

class ProcessPayloadTest : public ::testing::Test {
 protected:
  ProcessPayloadTest() : state_(*SharedState::load(tmp_.path() / "data")) {}

  JobSummary only_job() {
    auto jobs = state_.jobs();
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? JobSummary{} : jobs.front();
  }

  TempDir tmp_;
  SharedState state_;
  RecordingEvents events_;
};

TEST_F(ProcessPayloadTest, QueuesOneScanPerBarcodeThenRecordsTheJob) {
  const std::string zpl =
      "^XA^FO10,10^BCN,100,Y,N,N^FD>;12345678^FS"
      "^FO10,200^A0N,30,30^FDShip to: Dock 4^FS"
      "^BQN,2,5^FDQA,https://x.test/1^FS"
      "^BC^FD>;12345678^FS^XZ";
  record_job(state_, events_, "raw-proxy", "127.0.0.1:40000", zpl, true, std::nullopt);

  JobSummary job = only_job();
  EXPECT_EQ(job.source, "raw-proxy");
  EXPECT_EQ(job.label, "127.0.0.1:40000");
  EXPECT_EQ(job.bytes, zpl.size());
  EXPECT_TRUE(job.forwarded);
  EXPECT_EQ(job.error, std::nullopt);
  ASSERT_EQ(job.barcodes.size(), 3u);

  auto scans = state_.pending();
  ASSERT_EQ(scans.size(), 3u);
  for (size_t i = 0; i < scans.size(); ++i) {
    EXPECT_EQ(scans[i].rawValue, job.barcodes[i].value);
    EXPECT_EQ(scans[i].format, job.barcodes[i].format);
    EXPECT_EQ(scans[i].source, "print");
    EXPECT_EQ(compact(scans[i].sourceMetadata),
              R"({"jobId":")" + job.id + R"(","label":"127.0.0.1:40000"})");
    // Scans are queued before the job is timed, so none is later than its job.
    EXPECT_LE(scans[i].capturedAt, job.capturedAt);
  }
  EXPECT_FALSE(scans[0].duplicate);
  EXPECT_TRUE(scans[2].duplicate);

  auto emitted = events_.events();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload, compact(to_json(job)));
}

std::vector<DecodedBarcode> failing_extractor(std::string_view, std::vector<std::string>*) {
  throw std::runtime_error("decoder blew up");
}

TEST_F(ProcessPayloadTest, ErrorTextRules) {
  struct Case {
    const char* what;
    BarcodeExtractor extract;
    std::string_view bytes;
    bool forwarded;
    std::optional<std::string> route_error;
    std::optional<std::string> expected_error;
  };
  const Case cases[] = {
      {"no barcodes, no error", &extract_barcodes, "plain text", false, std::nullopt, std::nullopt},
      {"route error kept", &extract_barcodes, "", false,
       "spool file read failed: Permission denied", "spool file read failed: Permission denied"},
      {"parser failure after forwarding", &failing_extractor, "^BC^FD1^FS", true, std::nullopt,
       kParserFailedError},
      {"route error wins over parser failure", &failing_extractor, "^BC^FD1^FS", false,
       "forward connect failed: Connection refused", "forward connect failed: Connection refused"},
  };
  for (const Case& c : cases) {
    SharedState state = *SharedState::load(tmp_.path() / c.what);
    record_job_with(c.extract, state, events_, "spool-folder", "label.zpl", c.bytes, c.forwarded,
                    c.route_error);
    auto jobs = state.jobs();
    ASSERT_EQ(jobs.size(), 1u) << c.what;
    EXPECT_EQ(jobs[0].error, c.expected_error) << c.what;
    EXPECT_EQ(jobs[0].forwarded, c.forwarded) << c.what;
    EXPECT_EQ(jobs[0].bytes, c.bytes.size()) << c.what;
    EXPECT_TRUE(jobs[0].barcodes.empty()) << c.what;
    EXPECT_EQ(state.pending_count(), 0u) << c.what;
  }
}

// Why a job's pictures could not be read is a note: the route's error or the parser message stay
// the job's error, untouched, and a bad PDF alone is no error at all.
TEST_F(ProcessPayloadTest, PictureProblemsAreNotesNeverErrors) {
  const std::string_view broken_pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R";
  const std::vector<std::string> pdf_note = {"PDF could not be read"};
  struct Case {
    const char* what;
    BarcodeExtractor extract;
    std::optional<std::string> route_error;
    std::optional<PictureOptions> pictures;
    std::optional<std::string> expected_error;
    std::vector<std::string> expected_notes;
  };
  const Case cases[] = {
      {"alone", &extract_barcodes, std::nullopt, PictureOptions{}, std::nullopt, pdf_note},
      {"with the route error", &extract_barcodes, "forward connect failed: Connection refused",
       PictureOptions{}, "forward connect failed: Connection refused", pdf_note},
      // A PDF's bytes are never searched for label commands, so nothing can fail there.
      {"a PDF never reaches the extractor", &failing_extractor, std::nullopt, PictureOptions{},
       std::nullopt, pdf_note},
      {"pictures not read", &extract_barcodes, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SharedState state = *SharedState::load(tmp_.path() / c.what);
    record_job_with(c.extract, state, events_, "cups-original", "doc.pdf", broken_pdf,
                    !c.route_error, c.route_error, std::nullopt, c.pictures);
    auto jobs = state.jobs();
    ASSERT_EQ(jobs.size(), 1u) << c.what;
    EXPECT_EQ(jobs[0].error, c.expected_error) << c.what;
    EXPECT_EQ(jobs[0].notes, c.expected_notes) << c.what;
    EXPECT_EQ(jobs[0].bytes, broken_pdf.size()) << c.what;
  }
}

// A write of pending.json that fails is told in the job, after any route error; the scans stay
// queued and the retry (or the next job) writes them without being asked.
TEST_F(ProcessPayloadTest, FailedWriteOfTheScansIsToldAndRetried) {
  namespace fs = std::filesystem;
  const fs::path dir = tmp_.path() / "data";
  state_.set_pending_retry_interval(std::chrono::milliseconds(20));
  // A directory where the temporary file must go makes every write fail, even for root.
  fs::create_directory(dir / "pending.tmp");

  struct Case {
    std::optional<std::string> route_error;
    std::string expected_error;
  };
  const Case cases[] = {
      {std::nullopt, "scans not saved: Is a directory"},
      {"forward connect failed: Connection refused",
       "forward connect failed: Connection refused; scans not saved: Is a directory"},
  };
  for (const Case& c : cases) {
    record_job(state_, events_, "raw-proxy", "label", "^XA^BC^FD1234^FS^BC^FD99^FS^XZ",
               !c.route_error, c.route_error);
    EXPECT_EQ(state_.jobs().front().error, c.expected_error);
  }
  EXPECT_EQ(state_.pending_count(), 4u);
  EXPECT_FALSE(fs::exists(dir / "pending.json"));
  ASSERT_EQ(events_.events().size(), 2u);

  // Once writing works again, the retry catches up with no new job.
  fs::remove(dir / "pending.tmp");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "pending.json") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto on_disk =
      scan_events_from_json(*parse_json_strict(testing::read_text(dir / "pending.json")));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, state_.pending());

  // And the next job is saved as usual.
  record_job(state_, events_, "raw-proxy", "label", "^XA^BC^FD5^FS^XZ", true, std::nullopt);
  EXPECT_EQ(state_.jobs().front().error, std::nullopt);
}

}  // namespace
}  // namespace brimtrace
