// Barcodes that captured jobs print as pictures, through the real RAW route: read after the job
// reached the printer, recorded after the command barcodes, and what could not be read named in
// the job's notes (never its error) without losing the job.
#include <gtest/gtest.h>
#include <zint.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>

#include "capture/capture_harness.h"
#include "capture/loopback_peers.h"
#include "capture/reading_pool.h"
#include "picture_corpus.h"

namespace brimtrace {
namespace {

using namespace std::chrono_literals;
using testing::CaptureHarness;
using testing::RecordingPrinter;
using testing::TempDir;

AppConfig raw_settings(std::string forward_addr) {
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::RawProxy;
  settings.forwardAddr = std::move(forward_addr);
  return settings;
}

std::string at(int x, int y, const std::string& field) {
  return "^FO" + std::to_string(x) + "," + std::to_string(y) + field + "^FS\n";
}

std::string command_barcode(const std::string& value) {
  return at(40, 40, "^BY2^BCN,100,N,N,N^FD" + value);
}

std::string graphic(const std::string& value) {
  return corpus::graphic_compressed_hex(corpus::barcode(BARCODE_CODE128, value, 3, 40));
}

// Sends one job on its own connection and waits until the printer has all of it: from then
// on the connection is in the job's processing, past its relay.
void print_job(uint16_t port, const RecordingPrinter& printer, const std::string& job) {
  UniqueFd client = testing::connect_loopback(port);
  testing::send_all(client.get(), job);
  client.reset();
  const bool relayed = testing::eventually([&] {
    auto received = printer.received();
    return !received.empty() && received[0].count == job.size();
  });
  EXPECT_TRUE(relayed) << "the printer did not receive the job";
}

ordered_json barcode(const std::string& format, const std::string& value) {
  return {{"format", format}, {"value", value}};
}

TEST(PictureCapture, PictureBarcodesFollowTheCommandBarcodesOfARawJob) {
  RecordingPrinter printer;
  CaptureHarness capture(raw_settings(printer.address()));
  // Label 1 commands a barcode and also shows it as a graphic (recorded once), then shows a
  // second one only as a graphic; label 2 draws a Code 39 bar by bar with boxes.
  const std::string job = "^XA\n" + command_barcode("CMD-0001") + at(40, 300, graphic("CMD-0001")) +
                          at(40, 600, graphic("PIC-0002")) + "^XZ\n^XA\n" +
                          corpus::boxes(corpus::barcode(BARCODE_CODE39, "BOX-3", 3, 40), 60, 200) +
                          "^XZ\n";
  print_job(capture.port(), printer, job);

  auto jobs = capture.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  const ordered_json& recorded = jobs[0];
  EXPECT_EQ(recorded["barcodes"],
            ordered_json::array({barcode("CODE_128", "CMD-0001"), barcode("CODE_128", "PIC-0002"),
                                 barcode("CODE_39", "BOX-3")}));
  EXPECT_EQ(recorded["error"], nullptr);
  EXPECT_EQ(recorded["notes"], ordered_json::array());
  EXPECT_EQ(recorded["forwarded"], true);
  EXPECT_EQ(recorded["bytes"], job.size());
  EXPECT_TRUE(printer.wait_closed(1).front().bytes == job) << "the relay changed the job";

  // Each one a scan of this job, in the same order.
  auto scans = capture.state().pending();
  ASSERT_EQ(scans.size(), 3u);
  for (size_t i = 0; i < scans.size(); ++i) {
    EXPECT_EQ(scans[i].rawValue, recorded["barcodes"][i]["value"]);
    EXPECT_EQ(scans[i].format, recorded["barcodes"][i]["format"]);
    EXPECT_EQ(scans[i].sourceMetadata["jobId"], recorded["id"]);
  }
}

TEST(PictureCapture, ADamagedGraphicKeepsTheJobAndItsCommandBarcodes) {
  // A :Z64: graphic with one character of its data changed.
  std::string damaged = corpus::graphic_z64(corpus::barcode(BARCODE_CODE128, "PIC-0002", 3, 40));
  const size_t data = damaged.find(":Z64:") + 40;
  damaged[data] = damaged[data] == 'A' ? 'B' : 'A';
  const std::string job = "^XA\n" + command_barcode("CMD-0001") + at(40, 300, damaged) + "^XZ\n";
  const std::string reason = "label 1: :Z64: graphic data fails its CRC check";

  RecordingPrinter printer;
  struct Case {
    const char* what;
    std::string forward_addr;
    bool forwarded;
    ordered_json error;
  };
  const Case cases[] = {
      {"forwarded", printer.address(), true, nullptr},
      // The route's error stays the job's error; the picture's problem is only a note.
      {"not forwarded", "127.0.0.1:" + std::to_string(testing::free_port()), false,
       "forward connect failed: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureHarness capture(raw_settings(c.forward_addr));
    UniqueFd client = testing::connect_loopback(capture.port());
    testing::send_all(client.get(), job);
    client.reset();
    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["barcodes"], ordered_json::array({barcode("CODE_128", "CMD-0001")}));
    EXPECT_EQ(jobs[0]["forwarded"], c.forwarded);
    EXPECT_EQ(jobs[0]["error"], c.error);
    EXPECT_EQ(jobs[0]["notes"], ordered_json::array({reason}));
    EXPECT_EQ(capture.state().pending().size(), 1u);
  }
}

// Labels each commanding "C-{n}" and showing "P-{n}" as a graphic.
std::string numbered_labels(int count) {
  std::string job;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    job += "^XA\n" + command_barcode("C-" + n) + at(40, 300, graphic("P-" + n)) + "^XZ\n";
  }
  return job;
}

// One label of full-canvas reversed boxes over a small graphic (boxes alone that form no barcode
// are not drawn): minutes of drawing in a single picture, which no check between pictures can end.
std::string runaway_label() {
  std::string job = "^XA\n" + command_barcode("CMD-0001") + "^FO0,0^GFA,4,4,2,FFFFFFFF^FS";
  for (int i = 0; i < 30000; ++i) job += "^FO0,0^FR^GB812,1218,1218^FS";
  return job + "^XZ\n";
}

// A one-page PDF whose page fills itself over and over: a long time for one picture.
std::string runaway_pdf() {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "0 0 288 432 re f ";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 5\n0000000000 65535 f \n";
  for (size_t i = 0; i < std::size(objects); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t start = pdf.size();
  return pdf + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) +
         "\n%%EOF\n";
}

TEST(PictureCapture, ASpentBudgetKeepsThePicturesReadSoFar) {
  // No machine reads a hundred labels in a millisecond.
  constexpr int kLabels = 100;
  CaptureTimings timings;
  timings.picture_budget = 1ms;
  RecordingPrinter printer;
  CaptureHarness capture(raw_settings(printer.address()), {}, timings);
  print_job(capture.port(), printer, numbered_labels(kLabels));

  auto jobs = capture.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["error"], nullptr);
  EXPECT_EQ(jobs[0]["notes"], ordered_json::array({"picture reading stopped after 1 ms"}));
  EXPECT_EQ(jobs[0]["forwarded"], true);
  // Every command barcode, then the pictures read before the budget ran out: the first labels'.
  const ordered_json& barcodes = jobs[0]["barcodes"];
  ASSERT_GE(barcodes.size(), static_cast<size_t>(kLabels));
  ASSERT_LT(barcodes.size(), static_cast<size_t>(2 * kLabels));
  for (size_t i = 0; i < barcodes.size(); ++i) {
    const std::string n = std::to_string(i < kLabels ? i : i - kLabels);
    EXPECT_EQ(barcodes[i]["value"], (i < kLabels ? "C-" : "P-") + n) << "barcode " << i;
  }
  EXPECT_EQ(capture.state().pending().size(), barcodes.size());
}

TEST(PictureCapture, StoppingCaptureEndsPictureReading) {
  // Pictures enough to take minutes within a budget that never runs out: stop must not wait
  // for them, and the job is still recorded with its command barcodes.
  CaptureTimings timings;
  timings.picture_budget = 1h;
  RecordingPrinter printer;
  CaptureHarness capture(raw_settings(printer.address()), {}, timings);
  const std::string label =
      "^XA\n" + command_barcode("CMD-0001") + at(40, 300, graphic("PIC-0002")) + "^XZ\n";
  std::string job;
  for (int i = 0; i < 5000; ++i) job += label;
  print_job(capture.port(), printer, job);

  auto jobs = capture.stop_and_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["error"], nullptr);
  EXPECT_EQ(jobs[0]["notes"], ordered_json::array({"picture reading was stopped"}));
  EXPECT_EQ(jobs[0]["forwarded"], true);
  // The same command barcode on every label, each a scan; pictures read before the stop add
  // their one value.
  ASSERT_GE(jobs[0]["barcodes"].size(), 5000u);
  EXPECT_EQ(jobs[0]["barcodes"][0], barcode("CODE_128", "CMD-0001"));
}

TEST(PictureCapture, AJobWaitingForItsPicturesDoesNotHoldTheNextJobOnItsConnection) {
  // The first job's picture is never read to its end (capture stops first); the second job, on
  // the same connection, has none and is recorded while the first is still being read.
  CaptureTimings timings;
  timings.picture_budget = 1h;
  timings.job_silence = 200ms;
  RecordingPrinter printer;
  CaptureHarness capture(raw_settings(printer.address()), {}, timings);
  const std::string slow = runaway_label();
  const std::string next = "^XA\n" + command_barcode("NEXT-0001") + "^XZ\n";

  UniqueFd client = testing::connect_loopback(capture.port());
  testing::send_all(client.get(), slow);
  ASSERT_TRUE(testing::eventually([&] {
    auto received = printer.received();
    return !received.empty() && received[0].count == slow.size();
  }));
  // Quiet for longer than a job's silence: the first job ends here.
  std::this_thread::sleep_for(4 * timings.job_silence);
  testing::send_all(client.get(), next);

  auto first = capture.jobs(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]["barcodes"], ordered_json::array({barcode("CODE_128", "NEXT-0001")}));
  EXPECT_EQ(first[0]["notes"], ordered_json::array());

  client.reset();
  auto jobs = capture.stop_and_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["bytes"], slow.size());
  EXPECT_EQ(jobs[1]["forwarded"], true);
  EXPECT_EQ(jobs[1]["barcodes"], ordered_json::array({barcode("CODE_128", "CMD-0001")}));
  EXPECT_EQ(jobs[1]["notes"], ordered_json::array({"picture reading was stopped"}));
}

TEST(PictureCapture, AFullReadingQueueRecordsTheJobUnreadWithANote) {
  TempDir tmp;
  SharedState state = *SharedState::load(tmp.path() / "data");
  testing::RecordingEvents events;
  std::shared_ptr<StopSignal> stop = *StopSignal::create();
  CaptureTimings timings;
  timings.picture_budget = 1h;
  {
    ReadingPool pool(state, events, timings, stop, ReadingLimits{.threads = 1, .max_jobs = 1});
    // One job being read for a long time and one more that may wait: of three, at least one
    // finds no room, whether or not the reader took the first yet.
    pool.record(kSourceRawProxy, "A", JobBytes::of(numbered_labels(3000)), true, std::nullopt,
                std::nullopt);
    pool.record(kSourceRawProxy, "B", JobBytes::of(numbered_labels(1)), true, std::nullopt,
                std::nullopt);
    pool.record(kSourceRawProxy, "C", JobBytes::of(numbered_labels(1)), true, std::nullopt,
                std::nullopt);
    // Recorded before record() returned, with the command barcode and without the picture's.
    auto jobs = state.jobs();
    ASSERT_FALSE(jobs.empty());
    for (const JobSummary& job : jobs) {
      EXPECT_NE(job.label, "A");
      EXPECT_EQ(job.notes, std::vector<std::string>{kReadingQueueFullNote});
      EXPECT_EQ(job.error, std::nullopt);
      EXPECT_EQ(job.barcodes, (std::vector<DecodedBarcode>{{"CODE_128", "C-0"}}));
    }
    stop->request();
  }  // stop() records what is still queued
  std::vector<std::string> labels;
  for (const JobSummary& job : state.jobs()) labels.push_back(job.label);
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(PictureCapture, ARunawayPictureEndsAtItsBudgetOrAtStop) {
  const ordered_json command = ordered_json::array({barcode("CODE_128", "CMD-0001")});
  struct Case {
    const char* what;
    std::string job;
    std::chrono::milliseconds budget;
    bool stop;
    const char* note;
    ordered_json barcodes;
  };
  const Case cases[] = {
      // Killed a grace after its budget, though it never reached a check between pictures.
      {"boxes, budget", runaway_label(), 100ms, false, "picture reading stopped after 100 ms",
       command},
      // Killed at once when capture stops.
      {"boxes, stop", runaway_label(), 1h, true, "picture reading was stopped", command},
      {"PDF, stop", runaway_pdf(), 1h, true, "picture reading was stopped", ordered_json::array()},
  };
  for (const Case& c : cases) {
    const std::string& job = c.job;
    SCOPED_TRACE(c.what);
    CaptureTimings timings;
    timings.picture_budget = c.budget;
    timings.job_silence = 100ms;
    RecordingPrinter printer;
    CaptureHarness capture(raw_settings(printer.address()), {}, timings);
    print_job(capture.port(), printer, job);
    std::vector<ordered_json> jobs;
    if (c.stop) {
      // Past the job's silence, so that its reading has begun.
      std::this_thread::sleep_for(1s);
      jobs = capture.stop_and_jobs();
    } else {
      jobs = capture.jobs(1);
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["notes"], ordered_json::array({c.note}));
    EXPECT_EQ(jobs[0]["error"], nullptr);
    EXPECT_EQ(jobs[0]["barcodes"], c.barcodes);
  }
}

// This process's children: the readers the pool started and that still run.
size_t child_processes() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid = 0; children >> pid;) ++count;
  }
  return count;
}

// A job that comes while a started reader is idle goes to it: starting another costs more than
// reading most jobs.
TEST(PictureCapture, JobsOneAfterAnotherGoToTheReaderThatRuns) {
  TempDir tmp;
  SharedState state = *SharedState::load(tmp.path() / "data");
  testing::RecordingEvents events;
  std::shared_ptr<StopSignal> stop = *StopSignal::create();
  {
    ReadingPool pool(state, events, CaptureTimings{}, stop, ReadingLimits{.threads = 4});
    ASSERT_GE(pool.thread_count(), 2u);
    for (size_t i = 1; i <= 6; ++i) {
      pool.record(kSourceRawProxy, std::to_string(i), JobBytes::of(numbered_labels(1)), true,
                  std::nullopt, std::nullopt);
      ASSERT_TRUE(events.wait_for(i, 20000));
    }
    EXPECT_EQ(child_processes(), 1u);
    stop->request();
  }
  for (const JobSummary& job : state.jobs()) {
    EXPECT_EQ(job.barcodes,
              (std::vector<DecodedBarcode>{{"CODE_128", "C-0"}, {"CODE_128", "P-0"}}));
  }
}

TEST(PictureCapture, AReaderThatDiesCostsOnlyThePictureBarcodes) {
  TempDir tmp;
  SharedState state = *SharedState::load(tmp.path() / "data");
  testing::RecordingEvents events;
  std::shared_ptr<StopSignal> stop = *StopSignal::create();
  {
    // A reader that ends before it answers, every time it is started again.
    ReadingPool pool(state, events, CaptureTimings{}, stop, ReadingLimits{.threads = 1},
                     "/bin/false");
    pool.record(kSourceRawProxy, "A", JobBytes::of(numbered_labels(1)), true, std::nullopt,
                std::nullopt);
    pool.record(kSourceRawProxy, "B", JobBytes::of(numbered_labels(1)), true, std::nullopt,
                std::nullopt);
    ASSERT_TRUE(events.wait_for(2, 20000));
  }
  auto jobs = state.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const JobSummary& job : jobs) {
    EXPECT_EQ(job.notes, std::vector<std::string>{kReaderEndedNote});
    EXPECT_EQ(job.error, std::nullopt);
    EXPECT_EQ(job.barcodes, (std::vector<DecodedBarcode>{{"CODE_128", "C-0"}}));
  }
}

}  // namespace
}  // namespace brimtrace
