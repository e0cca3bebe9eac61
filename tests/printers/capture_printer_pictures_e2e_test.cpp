// A document printed to the capture printer through the real CUPS: its PDF copy is read for the
// barcodes its pages draw, which the "cups-original" job then carries. Needs root and a running
// cupsd; owns the "BrimTrace-Print" queue and /var/spool/brimtrace-print while it runs.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zint.h>

#include "base/child_process.h"
#include "capture/loopback_peers.h"
#include "core/commands.h"
#include "picture_corpus.h"
#include "printers/virtual_printer.h"
#include "real_cups.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;

class CapturePrinterPictures : public testing::RealCupsCaptureTest {
 protected:
  CapturePrinterPictures() : RealCupsCaptureTest("prn-pic-e2e") {}
};

TEST_F(CapturePrinterPictures, BarcodesDrawnOnPdfPagesAreOnTheCupsOriginalJob) {
  call("install_virtual_printer", {{"targetPrinter", physical}});
  ASSERT_TRUE(fs::is_directory(SystemPaths{}.capture_spool));
  ASSERT_EQ(start_spool_capture(), "null");

  // A shipping label of two pages, as an office application prints one: a vector Code 128 and an
  // embedded QR code image on the first, a sideways Code 128 image on the second.
  const std::string pdf = corpus::pdf({
      {corpus::on_page(corpus::barcode(BARCODE_CODE128, "1Z680RA4DL08720000", 2, 40), 20, 20,
                       false),
       corpus::on_page(corpus::barcode(BARCODE_QRCODE, "https://brimtrace.test/t/42", 4), 20, 200,
                       true)},
      {corpus::on_page(corpus::rotated(corpus::barcode(BARCODE_CODE128, "RETURN-0042", 2, 40)), 40,
                       40, true)},
  });
  const fs::path document = data.path() / "label.pdf";
  testing::write_text(document, pdf);
  auto printed = run_child("lp", {"-d", kCaptureQueueName, "-t", "Label 42", document.string()});
  ASSERT_TRUE(printed && printed->success()) << (printed ? printed->err : "lp did not run");

  ASSERT_EQ(sink.wait_closed(1, 120000).size(), 1u)
      << "the physical printer received nothing; see /var/log/cups/error_log";
  ASSERT_TRUE(events.wait_for(1, 30000)) << "the capture spool watcher recorded nothing";
  call("stop_capture");
  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  ordered_json job = ordered_json::parse(recorded[0].payload);
  EXPECT_EQ(job["source"], "cups-original");
  EXPECT_EQ(job["bytes"], pdf.size());
  EXPECT_EQ(job["error"], nullptr);
  EXPECT_EQ(job["barcodes"], ordered_json::parse(R"([
      {"format":"CODE_128","value":"1Z680RA4DL08720000"},
      {"format":"QR_CODE","value":"https://brimtrace.test/t/42"},
      {"format":"CODE_128","value":"RETURN-0042"}])"));

  // Each one queued for upload as a scan of this job.
  auto scans = app.shared.pending();
  ASSERT_EQ(scans.size(), 3u);
  for (size_t i = 0; i < scans.size(); ++i) {
    EXPECT_EQ(scans[i].rawValue, job["barcodes"][i]["value"]);
    EXPECT_EQ(scans[i].sourceMetadata["jobId"], job["id"]);
  }
}

}  // namespace
}  // namespace brimtrace
