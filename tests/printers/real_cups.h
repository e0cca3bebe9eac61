// What the tests that drive the real CUPS share: whether this machine can run them, and a
// clean-up that leaves the machine as the test found it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/child_process.h"
#include "model/system_paths.h"
#include "printers/virtual_printer.h"

namespace brimtrace::testing {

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

// Both queues, the pre-filter and the capture spool go, before the test and after it, whatever
// the test did.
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
  }
  std::string physical_queue_;
};

}  // namespace brimtrace::testing
