// The capture printer end to end, with the real CUPS, the real pre-filter under CUPS and the
// real system paths: it needs root and a running cupsd. It owns the "BrimTrace-Print" queue
// and /var/spool/brimtrace-print while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "capture/loopback_peers.h"
#include "core/commands.h"
#include "printers/cups_admin.h"
#include "printers/printer_records.h"
#include "printers/virtual_printer.h"
#include "real_cups.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::completed;
using testing::job_id;
using testing::read_text;
using testing::tiny_pdf;
using testing::write_text;

ChildResult run(const std::string& program, const std::vector<std::string>& args) {
  auto result = run_child(program, args);
  EXPECT_TRUE(result.has_value()) << program << ": " << result.error().error.chain();
  return result.value_or(ChildResult{});
}

// Where cupsd keeps the documents of queued jobs; CUPS hands the first filter its job's document
// from there.
const fs::path kRequestRoot = "/var/spool/cups";

// Meddles with the pre-filter's copy while CUPS runs the job, as an account with access to the
// capture spool could. It holds the pre-filter at a read of its job's document (a fanotify
// permission event on CUPS's request folder), by which time the partial copy exists and the
// rename has not happened: the moment is certain, not a race. Every access it sees is allowed;
// closing the fanotify descriptor allows whatever is still held.
class CopyMeddler {
 public:
  enum class Action { RenamePartialAway, FolderAtFinalName };

  CopyMeddler(const fs::path& request_root, fs::path spool) : spool_(std::move(spool)) {
    fan_ = UniqueFd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!fan_ || !stop_ ||
        ::fanotify_mark(fan_.get(), FAN_MARK_ADD, FAN_ACCESS_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        request_root.c_str()) != 0) {
      error_ = std::string("fanotify on ") + request_root.string() + ": " + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~CopyMeddler() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(::write(stop_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
      thread_.join();
    }
  }
  CopyMeddler(const CopyMeddler&) = delete;
  CopyMeddler& operator=(const CopyMeddler&) = delete;

  const std::string& error() const { return error_; }

  // The next pre-filter run gets `action`.
  void arm(Action action) {
    std::lock_guard lock(mutex_);
    armed_ = action;
    done_.reset();
  }
  // The copy's final name once the armed action is done; nothing after `timeout`.
  std::optional<std::string> wait_done(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return done_.has_value(); });
    return done_;
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fan_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t got = ::read(fan_.get(), buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        UniqueFd file(event->fd);
        if ((event->mask & FAN_ACCESS_PERM) != 0) {
          meddle_if_armed(event->pid);
          const fanotify_response allow{.fd = event->fd, .response = FAN_ALLOW};
          EXPECT_EQ(::write(fan_.get(), &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        }
      }
    }
  }

  void meddle_if_armed(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (!armed_) return;
    std::string command;
    try {
      command = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    } catch (const std::exception&) {
      return;  // gone already
    }
    if (command.find("brimtrace-capture") == std::string::npos) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(spool_, ec)) {
      const std::string name = entry.path().filename();
      if (!name.ends_with(".part")) continue;
      const std::string final_name = name.substr(0, name.size() - 5);
      if (*armed_ == Action::RenamePartialAway) {
        fs::rename(entry.path(), spool_ / "moved-away", ec);
      } else {
        fs::create_directory(spool_ / final_name, ec);
      }
      EXPECT_FALSE(ec) << ec.message();
      armed_.reset();
      done_ = final_name;
      changed_.notify_all();
      return;
    }
  }

  fs::path spool_;
  UniqueFd fan_;
  UniqueFd stop_;
  std::string error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Action> armed_;
  std::optional<std::string> done_;
  std::thread thread_;
};

class CapturePrinterEndToEnd : public testing::RealCupsCaptureTest {
 protected:
  CapturePrinterEndToEnd() : RealCupsCaptureTest("prn-e2e") {}
};

TEST_F(CapturePrinterEndToEnd, PdfIsCapturedOnceAndPrintedByThePhysicalDriver) {
  const std::string ready =
      compact(to_json(VirtualPrinterStatus{.installed = true, .detail = kReadyDetail}));
  const std::string not_installed =
      compact(to_json(VirtualPrinterStatus{.installed = false, .detail = kNotInstalledDetail}));

  EXPECT_EQ(call("get_virtual_printer_status"), not_installed);
  // Capture already runs when the capture printer is installed: its jobs are captured all the
  // same, without a restart.
  ASSERT_EQ(start_spool_capture(), "null");
  ASSERT_EQ(call("install_virtual_printer", {{"targetPrinter", physical}}), ready);
  EXPECT_NE(call("list_system_printers")
                .find(R"({"name":"BrimTrace-Print","driver":"","port":")" + device +
                      R"(","address":"127.0.0.1:)" + std::to_string(sink.port()) +
                      R"(","isVirtual":true})"),
            std::string::npos);
  const fs::path spool = SystemPaths{}.capture_spool;
  EXPECT_TRUE(fs::is_directory(spool));

  // Another account's file, old enough to be taken at once: it must never become a job.
  const fs::path planted = spool / "planted.pdf";
  write_text(planted, tiny_pdf());
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  fs::last_write_time(planted, fs::file_time_type::clock::now() - std::chrono::hours(1));

  const std::string pdf = tiny_pdf();
  const fs::path document = data.path() / "label.pdf";
  write_text(document, pdf);
  ChildResult printed =
      run("lp", {"-d", kCaptureQueueName, "-t", "Invoice #42 (copy)", document.string()});
  ASSERT_TRUE(printed.success()) << printed.err;
  EXPECT_TRUE(completed(job_id(printed.out))) << printed.out;

  // The printer sink gets the driver's rendering, not the PDF.
  auto received = sink.wait_closed(1, 120000);
  ASSERT_EQ(received.size(), 1u) << "the physical printer received nothing; see "
                                    "/var/log/cups/error_log";
  EXPECT_NE(received[0].bytes.find("^XA"), std::string::npos);
  EXPECT_EQ(received[0].bytes.find("%PDF"), std::string::npos);

  // The planted file was there before this job's copy existed: had it been taken, it would be
  // the first job.
  ASSERT_TRUE(events.wait_for(1, 30000)) << "the capture spool watcher recorded nothing";
  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].name, "capture-job");
  ordered_json job = ordered_json::parse(recorded[0].payload);
  EXPECT_EQ(job["source"], "cups-original");
  EXPECT_EQ(job["forwarded"], true);
  EXPECT_EQ(job["error"], nullptr);
  EXPECT_EQ(job["bytes"], pdf.size());
  EXPECT_NE(job["label"].get<std::string>().find("-Invoice-42-copy-"), std::string::npos);

  // Jobs whose copy someone meddles with still print, the same bytes through the same driver, and
  // end well: no filter failure stops them after their data went on.
  {
    CopyMeddler meddler(kRequestRoot, spool);
    ASSERT_EQ(meddler.error(), "");
    for (auto action :
         {CopyMeddler::Action::RenamePartialAway, CopyMeddler::Action::FolderAtFinalName}) {
      const bool rename = action == CopyMeddler::Action::RenamePartialAway;
      SCOPED_TRACE(rename ? "partial copy renamed away" : "folder at the copy's final name");
      meddler.arm(action);
      ChildResult again = run("lp", {"-d", kCaptureQueueName, "-t", "again", document.string()});
      ASSERT_TRUE(again.success()) << again.err;
      std::optional<std::string> final_name = meddler.wait_done(std::chrono::seconds(120));
      ASSERT_TRUE(final_name) << "the pre-filter never read its document";
      const size_t count = rename ? 2 : 3;
      auto renderings = sink.wait_closed(count, 120000);
      ASSERT_EQ(renderings.size(), count) << "the physical printer did not get the job";
      EXPECT_TRUE(renderings.back().bytes == received[0].bytes)
          << "the driver rendered other bytes than for the first job";
      EXPECT_TRUE(completed(job_id(again.out))) << again.out << "; see /var/log/cups/error_log";
      EXPECT_TRUE(rename ? fs::is_regular_file(spool / "moved-away")
                         : fs::is_directory(spool / *final_name));
      EXPECT_FALSE(fs::exists(spool / (*final_name + ".part")));
    }
  }
  EXPECT_EQ(call("get_virtual_printer_status"), ready);
  call("stop_capture");
  EXPECT_EQ(events.events().size(), 1u);

  // The pre-filter's copy, byte for byte, now in "processed" under the watcher's prefix; the
  // planted file and what the meddling left stay where they are.
  const fs::path processed = spool / "processed";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(spool)) {
    if (entry.path() != processed) left.push_back(entry.path().filename());
  }
  std::ranges::sort(left);
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[1], "moved-away");
  EXPECT_EQ(left[2], "planted.pdf");
  EXPECT_TRUE(std::regex_match(left[0], std::regex("[0-9]+-again-[0-9a-f]{32}\\.pdf"))) << left[0];
  std::vector<fs::path> copies;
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
