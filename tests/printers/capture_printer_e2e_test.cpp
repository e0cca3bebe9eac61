// The capture printer end to end, with the real CUPS, the real pre-filter under CUPS and the
// real system paths: it needs root and a running cupsd. It owns the "BrimTrace-Print" queue
// and /var/spool/brimtrace-print while it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/child_process.h"
#include "capture/loopback_peers.h"
#include "lib/commands.h"
#include "printers/printer_records.h"
#include "printers/virtual_printer.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RecordingEvents;
using testing::RecordingPrinter;
using testing::TempDir;
using testing::write_text;

// A one-page label-sized PDF with a filled box, offsets computed so every reader accepts it.
std::string tiny_pdf() {
  const std::string content = "0 0 0 rg 20 20 120 60 re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 144] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

ChildResult run(const std::string& program, const std::vector<std::string>& args) {
  auto result = run_child(program, args);
  EXPECT_TRUE(result.has_value()) << program << ": " << result.error().error.chain();
  return result.value_or(ChildResult{});
}

// Leaves the machine as it found it, whatever the test did: both queues, the pre-filter and the
// capture spool go.
class CupsCleanup {
 public:
  explicit CupsCleanup(std::string physical_queue) : physical_queue_(std::move(physical_queue)) {
    clean();
  }
  ~CupsCleanup() { clean(); }
  CupsCleanup(const CupsCleanup&) = delete;
  CupsCleanup& operator=(const CupsCleanup&) = delete;

 private:
  void clean() {
    for (const std::string& queue : {std::string(kCaptureQueueName), physical_queue_}) {
      (void)run_child("lpadmin", {"-x", queue});
    }
    std::error_code ec;
    fs::remove_all(SystemPaths{}.capture_spool, ec);
    fs::remove(SystemPaths{}.cups_filter_dir / "brimtrace-capture", ec);
  }
  std::string physical_queue_;
};

bool ci() {
  const char* value = ::getenv("CI");
  return value != nullptr && std::string(value) == "true";
}

TEST(CapturePrinterEndToEnd, PdfIsCapturedOnceAndPrintedByThePhysicalDriver) {
  std::string missing;
  if (::geteuid() != 0) missing = "root";
  auto cups = run_child("lpstat", {"-r"});
  if (!cups || !cups->success() || cups->out.find("is running") == std::string::npos) {
    missing = "a running cupsd";
  }
  if (!missing.empty()) {
    if (ci()) FAIL() << "needs " << missing;
    GTEST_SKIP() << "needs " << missing;
  }

  RecordingPrinter sink;
  const std::string physical = "prn-e2e-" + std::to_string(::getpid());
  CupsCleanup cleanup(physical);
  const std::string device = "socket://127.0.0.1:" + std::to_string(sink.port());
  ChildResult made =
      run("lpadmin", {"-p", physical, "-E", "-v", device, "-m", "drv:///sample.drv/zebra.ppd"});
  ASSERT_TRUE(made.success()) << made.err;

  TempDir data;
  AppState app(*SharedState::load(data.path() / "data"));
  RecordingEvents events;
  Dispatcher dispatcher;
  register_all_commands(dispatcher, CommandContext{app, events});
  auto call = [&](std::string_view name, const ordered_json& args = ordered_json::object()) {
    auto result = dispatcher.call(name, args);
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
    return result.value_or("");
  };
  const std::string ready =
      compact(to_json(VirtualPrinterStatus{.installed = true, .detail = kReadyDetail}));
  const std::string not_installed =
      compact(to_json(VirtualPrinterStatus{.installed = false, .detail = kNotInstalledDetail}));

  EXPECT_EQ(call("get_virtual_printer_status"), not_installed);
  ASSERT_EQ(call("install_virtual_printer", {{"targetPrinter", physical}}), ready);
  EXPECT_NE(call("list_system_printers")
                .find(R"({"name":"BrimTrace-Print","driver":"","port":")" + device +
                      R"(","address":"127.0.0.1:)" + std::to_string(sink.port()) +
                      R"(","isVirtual":true})"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(SystemPaths{}.capture_spool));

  // Capture without a RAW listener, so that nothing here needs port 9100.
  ordered_json config = ordered_json::parse(call("get_config"));
  config["mode"] = "spool-folder";
  config["spoolDir"] = (data.path() / "spool").string();
  call("save_config", {{"config", config}});
  ASSERT_EQ(call("start_capture"), "null");

  const std::string pdf = tiny_pdf();
  const fs::path document = data.path() / "label.pdf";
  write_text(document, pdf);
  ChildResult printed =
      run("lp", {"-d", kCaptureQueueName, "-t", "Invoice #42 (copy)", document.string()});
  ASSERT_TRUE(printed.success()) << printed.err;

  // The printer sink gets the driver's rendering, not the PDF.
  auto received = sink.wait_closed(1, 120000);
  ASSERT_EQ(received.size(), 1u) << "the physical printer received nothing; see "
                                    "/var/log/cups/error_log";
  EXPECT_NE(received[0].bytes.find("^XA"), std::string::npos);
  EXPECT_EQ(received[0].bytes.find("%PDF"), std::string::npos);

  ASSERT_TRUE(events.wait_for(1, 30000)) << "the capture spool watcher recorded nothing";
  call("stop_capture");
  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "capture-job");
  ordered_json job = ordered_json::parse(recorded[0].payload);
  EXPECT_EQ(job["source"], "cups-original");
  EXPECT_EQ(job["forwarded"], true);
  EXPECT_EQ(job["error"], nullptr);
  EXPECT_EQ(job["bytes"], pdf.size());

  // The pre-filter's copy, byte for byte, now in "processed" under the watcher's prefix.
  const fs::path processed = SystemPaths{}.capture_spool / "processed";
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(SystemPaths{}.capture_spool)) {
    if (entry.path() != processed) copies.push_back(entry.path());
  }
  EXPECT_TRUE(copies.empty()) << copies.front();
  copies.clear();
  for (const auto& entry : fs::directory_iterator(processed)) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_search(copies[0].filename().string(),
                                std::regex("-[0-9]+-Invoice-42-copy-[0-9a-f]{32}\\.pdf$")))
      << copies[0];
  EXPECT_TRUE(read_text(copies[0]) == pdf) << "the captured copy differs from the PDF";

  EXPECT_EQ(call("remove_virtual_printer"), not_installed);
  auto listed = run_child("lpstat", {"-v", physical});
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->out.find(physical), std::string::npos) << "removal took the physical queue";
}

}  // namespace
}  // namespace brimtrace
