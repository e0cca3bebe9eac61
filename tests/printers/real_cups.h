// What the tests that drive the real CUPS share: whether this machine can run them, a clean-up
// that leaves the machine as the test found it, and the set-up of a capture printer test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "capture/loopback_peers.h"
#include "core/commands.h"
#include "core/dispatcher.h"
#include "model/system_paths.h"
#include "printers/cups_admin.h"
#include "printers/printer_records.h"
#include "printers/virtual_printer.h"
#include "support/test_support.h"

namespace brimtrace::testing {

// The job id from lp's "request id is BrimTrace-Print-7 (1 file(s))".
inline std::string job_id(const std::string& lp_output) {
  std::smatch match;
  return std::regex_search(lp_output, match, std::regex("request id is (\\S+)")) ? match[1].str()
                                                                                 : "";
}

// Waits (bounded) until CUPS lists the job among the completed ones. A job whose filter ended
// with a failure is stopped instead and never gets there.
inline bool completed(const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!id.empty() && std::chrono::steady_clock::now() < deadline) {
    auto listed = run_child("lpstat", {"-W", "completed", "-o", kCaptureQueueName},
                            {.environment = kCupsEnvironment});
    if (listed && listed->out.find(id + " ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// A one-page label-sized PDF with a filled box, offsets computed so every reader accepts it.
inline std::string tiny_pdf() {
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

// What this machine lacks for a test on the real cupsd ("root", "a running cupsd"), or nothing.
inline std::string real_cups_missing() {
  if (::geteuid() != 0) return "root";
  auto cups = run_child("lpstat", {"-r"});
  if (!cups || !cups->success() || cups->out.find("is running") == std::string::npos) {
    return "a running cupsd";
  }
  return "";
}

// Skips the test where the machine lacks what it needs; on CI, where it must run, fails it.
#define BRIMTRACE_REQUIRE_REAL_CUPS()                                                              \
  do {                                                                                             \
    if (const std::string missing = ::brimtrace::testing::real_cups_missing(); !missing.empty()) { \
      const char* ci = ::getenv("CI");                                                             \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "needs " << missing;               \
      GTEST_SKIP() << "needs " << missing;                                                         \
    }                                                                                              \
  } while (false)

// Both queues, the pre-filter, the capture backend and the capture spool go, before the test and
// after it, whatever the test did.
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
      auto removed = run_child("lpadmin", {"-x", queue});
      if (!removed)
        ADD_FAILURE() << "lpadmin -x " << queue << ": " << removed.error().error.chain();
    }
    std::error_code ec;
    std::filesystem::remove_all(SystemPaths{}.capture_spool, ec);
    std::filesystem::remove(SystemPaths{}.cups_filter_dir / "brimtrace-capture", ec);
    std::filesystem::remove(SystemPaths{}.cups_filter_dir.parent_path() / "backend" / "brimtrace",
                            ec);
  }
  std::string physical_queue_;
};

// A test of the capture printer on the real CUPS: a physical queue (the sample Zebra driver)
// that prints to `sink`, and the program on a fresh data folder, driven through its commands.
// Skips (fails on CI) where the machine cannot run it; both queues and the capture spool are
// cleaned before and after. A test suite derives from it, naming its physical queue.
class RealCupsCaptureTest : public ::testing::Test {
 protected:
  explicit RealCupsCaptureTest(std::string_view queue_prefix)
      : physical(std::string(queue_prefix) + "-" + std::to_string(::getpid())),
        device("socket://127.0.0.1:" + std::to_string(sink.port())) {
    register_all_commands(dispatcher, CommandContext{app, events});
  }

  void SetUp() override {
    BRIMTRACE_REQUIRE_REAL_CUPS();
    cleanup.emplace(physical);
    auto made = run_child(
        "lpadmin", {"-p", physical, "-E", "-v", device, "-m", "drv:///sample.drv/zebra.ppd"});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().error.chain());
  }

  // The command's result; a failure fails the test and gives "".
  std::string call(std::string_view name, const ordered_json& args = ordered_json::object()) {
    auto result = dispatcher.call(name, args);
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
    return result.value_or("");
  }

  // Starts capture without a RAW listener, so that nothing here needs port 9100; gives the
  // start's result.
  std::string start_spool_capture() {
    ordered_json config = ordered_json::parse(call("get_config"));
    config["mode"] = "spool-folder";
    config["spoolDir"] = (data.path() / "spool").string();
    call("save_config", {{"config", config}});
    return call("start_capture");
  }

  RecordingPrinter sink;
  const std::string physical;
  const std::string device;  // the physical queue's: the sink's address
  // Cleans up after the program below has gone: declared before it.
  std::optional<CupsCleanup> cleanup;
  TempDir data;
  AppState app{*SharedState::load(data.path() / "data")};
  RecordingEvents events;
  Dispatcher dispatcher;
};

}  // namespace brimtrace::testing
