// Barcodes that captured jobs print as pictures, through the real RAW route: read after the job
// reached the printer, recorded after the command barcodes, and what could not be read named in
// the job's notes (never its error) without losing the job.
#include <gtest/gtest.h>
#include <zint.h>

#include <thread>

#include "capture/capture_harness.h"
#include "capture/loopback_peers.h"
#include "picture_corpus.h"

namespace brimtrace {
namespace {

using namespace std::chrono_literals;
using testing::CaptureHarness;
using testing::RecordingPrinter;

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

}  // namespace
}  // namespace brimtrace
