#include "capture/spool_watcher.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "capture/capture_harness.h"
#include "capture/loopback_peers.h"
#include "picture_corpus.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingEvents;
using testing::RecordingPrinter;
using testing::TempDir;

const std::string kZpl = "^XA^FO50,50^BCN,100,Y,N,N^FD>;12345678^FS^XZ";

// Passes follow each other quickly; a file still settles as long as it does in the program, so
// that a slowly written file is never taken early on a loaded machine.
CaptureTimings quick_timings() {
  CaptureTimings timings;
  timings.pass_interval = 50ms;
  timings.listing_retry = 100ms;
  timings.connect = 300ms;
  return timings;
}

std::shared_ptr<StopSignal> new_stop_signal() {
  auto stop = StopSignal::create();
  if (!stop) throw std::runtime_error(stop.error().chain());
  return *stop;
}

// Backdates a file (or a link itself) past the settle time, so a test need not wait for it.
void make_old(const fs::path& path) {
  timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 5;
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets a file's (or a link's own) modification time `age` ago.
void backdate(const fs::path& path, std::chrono::seconds age) {
  timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= age.count();
  old[1] = old[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void write_old(const fs::path& path, const std::string& content) {
  testing::write_text(path, content);
  make_old(path);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// The original name kept at the end of a handled file's "{timestamp}-{uuid}-{name}"; empty when the
// name is not of that form.
std::string original_name(const std::string& handled) {
  static const std::regex form(
      R"(\d{8}T\d{6}\.\d{3}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-(.+))");
  std::smatch match;
  return std::regex_match(handled, match, form) ? match[1].str() : "";
}

std::vector<std::string> original_names(const fs::path& processed) {
  std::vector<std::string> names;
  for (const std::string& name : names_in(processed)) names.push_back(original_name(name));
  std::ranges::sort(names);
  return names;
}

WatchedFolder capture_spool(const fs::path& folder) {
  return {.path = folder, .source = kSourceCupsOriginal, .kind = SpoolFolderKind::CaptureSpool};
}

class SpoolWatcherTest : public ::testing::Test {
 protected:
  SpoolWatcherTest()
      : state_(*SharedState::load(tmp_.path() / "data")),
        spool_(tmp_.path() / "spool"),
        stop_(new_stop_signal()) {
    fs::create_directories(spool_);
  }
  ~SpoolWatcherTest() override { stop(); }

  void start(AppConfig settings, WatchedFolder folder = {}) {
    thread_ = std::thread(spool_folder_loop, std::move(settings), state_, std::ref(events_),
                          std::cref(*stop_), std::move(folder), quick_timings(), nullptr);
  }
  void start_on_spool() {
    AppConfig settings = make_default_config();
    settings.spoolDir = spool_.string();
    start(settings);
  }
  void stop() {
    stop_->request();
    if (thread_.joinable()) thread_.join();
  }

  // The recorded jobs, oldest first, once `count` have arrived.
  std::vector<JobSummary> jobs(size_t count) {
    EXPECT_TRUE(events_.wait_for(count, 20000)) << "only " << events_.events().size() << " jobs";
    auto jobs = state_.jobs();
    std::ranges::reverse(jobs);
    return jobs;
  }
  // Lets several passes go by, to show that nothing more happens.
  static void let_passes_go_by() {
    std::this_thread::sleep_for(10 * quick_timings().pass_interval);
  }

  TempDir tmp_;
  SharedState state_;
  RecordingEvents events_;
  fs::path spool_;
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

TEST_F(SpoolWatcherTest, TakesFinishedPrintFilesAndLeavesTheRest) {
  const std::vector<std::string> taken = {"LABEL.ZPL", "b.raw", "c.prn", "d.spl",  "e.ps",
                                          "f.pdf",     "g.png", "h.jpg", "i.JPEG", ".hidden.zpl"};
  const std::vector<std::string> left = {"job.zpl.part", "job.txt",  ".zpl",      "README",
                                         "trailing.",    "fifo.zpl", "folder.zpl"};
  for (const std::string& name : taken) write_old(spool_ / name, kZpl + name);
  for (const std::string& name : left) {
    if (name == "fifo.zpl") {
      // Opening a FIFO for reading would block the watcher until a writer comes.
      ASSERT_EQ(::mkfifo((spool_ / name).c_str(), 0644), 0);
    } else if (name == "folder.zpl") {
      fs::create_directory(spool_ / name);
    } else {
      write_old(spool_ / name, kZpl);
    }
  }

  start_on_spool();
  auto recorded = jobs(taken.size());
  let_passes_go_by();
  stop();

  ASSERT_EQ(state_.jobs_count(), taken.size());
  std::vector<std::string> labels;
  for (const JobSummary& job : recorded) {
    SCOPED_TRACE(job.label);
    labels.push_back(job.label);
    EXPECT_EQ(job.source, "spool-folder");
    EXPECT_EQ(job.bytes, kZpl.size() + job.label.size());
    EXPECT_EQ(job.barcodes, (std::vector<DecodedBarcode>{{"CODE_128", "12345678"}}));
    EXPECT_FALSE(job.forwarded);  // no forwarding configured
    EXPECT_EQ(job.error, std::nullopt);
  }
  std::ranges::sort(labels);
  auto expected = taken;
  std::ranges::sort(expected);
  EXPECT_EQ(labels, expected);

  auto remaining = left;
  remaining.push_back("processed");
  std::ranges::sort(remaining);
  EXPECT_EQ(names_in(spool_), remaining);

  // Each handled file is kept whole under "{timestamp}-{uuid}-{name}".
  EXPECT_EQ(original_names(spool_ / "processed"), expected);
  for (const std::string& name : names_in(spool_ / "processed")) {
    EXPECT_EQ(testing::read_text(spool_ / "processed" / name), kZpl + original_name(name));
  }
}

TEST_F(SpoolWatcherTest, FileStillBeingWrittenIsTakenOnlyOnceSettled) {
  start_on_spool();
  const fs::path path = spool_ / "slow.zpl";
  std::string written;
  for (int i = 0; i < 30; ++i) {
    std::string part = kZpl + std::to_string(i) + "\n";
    std::ofstream(path, std::ios::binary | std::ios::app) << part;
    written += part;
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(events_.events().size(), 0u) << "taken while still changing, after part " << i;
  }
  auto recorded = jobs(1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].bytes, written.size());
  EXPECT_EQ(recorded[0].barcodes.size(), 30u);
}

// A link would print, and move away, whatever file it points to: only regular files are taken.
TEST_F(SpoolWatcherTest, ConfiguredFolderNeverFollowsLinks) {
  write_old(tmp_.path() / "elsewhere.txt", kZpl);
  fs::create_directory(tmp_.path() / "a folder");
  struct Link {
    const char* name;
    fs::path target;
  };
  const Link links[] = {
      {"to-a-file.zpl", tmp_.path() / "elsewhere.txt"},
      {"to-a-file-inside.zpl", spool_ / "real.zpl"},
      {"to-a-folder.zpl", tmp_.path() / "a folder"},
      {"dangling.zpl", tmp_.path() / "missing.zpl"},
  };
  write_old(spool_ / "real.zpl", kZpl);
  for (const Link& link : links) {
    fs::create_symlink(link.target, spool_ / link.name);
    make_old(spool_ / link.name);
  }
  start_on_spool();
  auto recorded = jobs(1);
  let_passes_go_by();
  stop();

  ASSERT_EQ(state_.jobs_count(), 1u);
  EXPECT_EQ(recorded[0].label, "real.zpl");
  EXPECT_EQ(original_names(spool_ / "processed"), std::vector<std::string>{"real.zpl"});
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    EXPECT_TRUE(fs::is_symlink(spool_ / link.name));
  }
  EXPECT_EQ(testing::read_text(tmp_.path() / "elsewhere.txt"), kZpl);
}

TEST_F(SpoolWatcherTest, CaptureSpoolRecordsWithoutForwardingAndNeverFollowsLinks) {
  // Configured forwarding must not apply: CUPS prints these jobs itself.
  RecordingPrinter printer;
  AppConfig settings = make_default_config();
  settings.forwardAddr = printer.address();
  const fs::path capture = tmp_.path() / "capture";
  fs::create_directories(capture);
  // One blank page: a PDF that cannot be read would be named in the job's error.
  const std::string pdf = corpus::pdf({});
  write_old(capture / "doc.pdf", pdf);
  write_old(capture / "back\\slash.pdf", pdf);
  write_old(capture / "other.dat", pdf);
  write_old(tmp_.path() / "secret.zpl", kZpl);
  fs::create_symlink(tmp_.path() / "secret.zpl", capture / "planted.zpl");
  make_old(capture / "planted.zpl");

  start(settings, capture_spool(capture));
  auto recorded = jobs(2);
  let_passes_go_by();
  stop();

  ASSERT_EQ(state_.jobs_count(), 2u);
  std::vector<std::string> labels;
  for (const JobSummary& job : recorded) {
    SCOPED_TRACE(job.label);
    labels.push_back(job.label);
    EXPECT_EQ(job.source, "cups-original");
    EXPECT_EQ(job.bytes, pdf.size());
    EXPECT_TRUE(job.barcodes.empty());
    EXPECT_TRUE(job.forwarded);
    EXPECT_EQ(job.error, std::nullopt);
  }
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"back\\slash.pdf", "doc.pdf"}));
  EXPECT_EQ(names_in(capture), (std::vector<std::string>{"other.dat", "planted.zpl", "processed"}));
  EXPECT_EQ(original_names(capture / "processed"),
            (std::vector<std::string>{"back_slash.pdf", "doc.pdf"}));
  EXPECT_TRUE(printer.received().empty());
}

// Only what the pre-filter (CUPS's filter user) or this user wrote is recorded as this user's
// print: not a file another account planted, nor a second name of a file.
TEST_F(SpoolWatcherTest, CaptureSpoolTakesOnlyFilesOfTheFilterUserOrThisUser) {
  const passwd* lp = ::getpwnam("lp");
  ASSERT_NE(lp, nullptr);
  const uid_t nobody = 65534;
  const fs::path capture = tmp_.path() / "capture";
  fs::create_directories(capture);
  const std::string pdf = "%PDF-1.4\n%%EOF\n";
  write_old(capture / "mine.pdf", pdf);
  write_old(capture / "from-filter.pdf", pdf);
  ASSERT_EQ(::chown((capture / "from-filter.pdf").c_str(), lp->pw_uid, lp->pw_gid), 0);
  write_old(capture / "planted.pdf", pdf);
  ASSERT_EQ(::chown((capture / "planted.pdf").c_str(), nobody, nobody), 0);
  // Two names of one file of ours: moving one name would leave the other to be taken again.
  write_old(capture / "twice.pdf", pdf);
  fs::create_hard_link(capture / "twice.pdf", capture / "twice-again.pdf");
  // The same for a file kept outside the spool.
  write_old(tmp_.path() / "elsewhere.pdf", pdf);
  fs::create_hard_link(tmp_.path() / "elsewhere.pdf", capture / "linked-in.pdf");

  start(make_default_config(), capture_spool(capture));
  auto recorded = jobs(2);
  let_passes_go_by();
  stop();

  ASSERT_EQ(state_.jobs_count(), 2u);
  std::vector<std::string> labels;
  for (const JobSummary& job : recorded) labels.push_back(job.label);
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"from-filter.pdf", "mine.pdf"}));
  EXPECT_EQ(names_in(capture),
            (std::vector<std::string>{"linked-in.pdf", "planted.pdf", "processed",
                                      "twice-again.pdf", "twice.pdf"}));
}

TEST_F(SpoolWatcherTest, CaptureSpoolIsFollowedAsItComesAndGoes) {
  // Not there when capture starts (no capture printer yet), made while capturing (it is being
  // installed), removed (the printer is removed), made again: no failure is ever recorded, and
  // each time it is there its files are taken.
  const fs::path capture = tmp_.path() / "capture";
  const std::string pdf = "%PDF-1.4\n%%EOF\n";
  start(make_default_config(), capture_spool(capture));
  let_passes_go_by();
  EXPECT_EQ(state_.jobs_count(), 0u);

  fs::create_directories(capture);
  write_old(capture / "first.pdf", pdf);
  EXPECT_EQ(jobs(1).back().label, "first.pdf");
  // The job is recorded before its file is moved: removed in between, the move would fail.
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(capture / "first.pdf"); }));

  fs::remove_all(capture);
  // Long enough for the watcher to find its listing gone, several times over.
  std::this_thread::sleep_for(5 * quick_timings().listing_retry);
  EXPECT_EQ(state_.jobs_count(), 1u);

  fs::create_directories(capture);
  write_old(capture / "second.pdf", pdf);
  auto recorded = jobs(2);
  stop();
  ASSERT_EQ(state_.jobs_count(), 2u);
  EXPECT_EQ(recorded.back().label, "second.pdf");
  for (const JobSummary& job : recorded) EXPECT_EQ(job.error, std::nullopt) << job.label;
  EXPECT_EQ(names_in(capture / "processed").size(), 1u);
}

// The pre-filter's leftovers would fill the disk: unfinished copies of cancelled jobs go after an
// hour, handled copies after a week or once they take more than their share, oldest first. What
// is not the spool's own regular file (links, folders, other files) is never touched.
TEST_F(SpoolWatcherTest, CaptureSpoolIsKeptTidy) {
  using std::chrono::hours;
  const fs::path capture = tmp_.path() / "capture";
  const fs::path processed = capture / "processed";
  fs::create_directories(processed / "folder");
  const std::string outside = tmp_.path() / "outside.pdf";
  write_old(outside, "keep me");
  backdate(outside, hours(24 * 30));
  struct Entry {
    fs::path path;
    hours age;
    bool stays;
  };
  const Entry entries[] = {
      {capture / "cancelled.pdf.part", hours(2), false},
      {capture / "printing.pdf.part", hours(0), true},
      {capture / "notes.txt", hours(24 * 30), true},
      {processed / "a-8-days.pdf", hours(24 * 8), false},
      {processed / "b-6-days.pdf", hours(24 * 6), false},  // the oldest of those too many
      {processed / "c-5-days.pdf", hours(24 * 5), true},
      {processed / "d-1-day.pdf", hours(24), true},
      {processed / "folder" / "old.pdf", hours(24 * 30), true},
  };
  for (const Entry& entry : entries) {
    write_old(entry.path, std::string(400, 'x'));
    backdate(entry.path, entry.age);
  }
  for (const fs::path& link : {capture / "link.part", processed / "link.pdf"}) {
    fs::create_symlink(outside, link);
    backdate(link, hours(24 * 30));
  }

  testing::CapturedLog log;
  WatchedFolder folder = capture_spool(capture);
  folder.upkeep.processed_bytes = 1000;
  start(make_default_config(), folder);
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(processed / "b-6-days.pdf"); }));
  for (const Entry& entry : entries) EXPECT_EQ(fs::exists(entry.path), entry.stays) << entry.path;
  EXPECT_TRUE(fs::is_symlink(capture / "link.part"));
  EXPECT_TRUE(fs::is_symlink(processed / "link.pdf"));
  EXPECT_EQ(testing::read_text(outside), "keep me");
  EXPECT_NE(log.text().find("<6>spool " + capture.string() +
                            " tidied: removed 1 unfinished copy of ended jobs (0.4 KiB), 1 handled "
                            "past their age, 1 handled over the size limit; processed/ freed "
                            "0.8 KiB, keeps 0.8 KiB\n"),
            std::string::npos)
      << log.text();

  // A handled job takes "processed" past its size: the oldest goes at once, not an hour later.
  write_old(capture / "label.zpl", kZpl + std::string(300 - kZpl.size(), ' '));
  EXPECT_EQ(jobs(1).at(0).label, "label.zpl");
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(processed / "c-5-days.pdf"); }));
  stop();
  EXPECT_TRUE(fs::exists(processed / "d-1-day.pdf"));
  EXPECT_EQ(original_names(processed),
            (std::vector<std::string>{"", "", "", "label.zpl"}));  // d, folder, link and the job
}

TEST_F(SpoolWatcherTest, ForwardsEachFileToTheConfiguredPrinter) {
  RecordingPrinter printer;
  const uint16_t closed_port = testing::free_port();
  struct Case {
    std::string forward_addr;
    bool forwarded;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {printer.address(), true, std::nullopt},
      {"127.0.0.1:" + std::to_string(closed_port), false,
       "forward connect failed: Connection refused"},
  };
  std::string job = kZpl;
  for (int i = 0; job.size() < 2 * 1024 * 1024; ++i) job.push_back(static_cast<char>(i * 13));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forward_addr);
    TempDir data;
    auto state = *SharedState::load(data.path() / "data");
    RecordingEvents events;
    std::shared_ptr<StopSignal> stop = new_stop_signal();
    const fs::path folder = data.path() / "spool";
    fs::create_directories(folder);
    write_old(folder / "label.prn", job);
    AppConfig settings = make_default_config();
    settings.forwardAddr = c.forward_addr;
    settings.forwardPrinter = "never-used-when-an-address-is-set";
    std::thread watcher(spool_folder_loop, settings, state, std::ref(events), std::cref(*stop),
                        WatchedFolder{.path = folder}, quick_timings(), nullptr);
    bool arrived = events.wait_for(1, 20000);
    stop->request();
    watcher.join();
    ASSERT_TRUE(arrived);
    JobSummary recorded = state.jobs().at(0);
    EXPECT_EQ(recorded.forwarded, c.forwarded);
    EXPECT_EQ(recorded.error, c.error);
    EXPECT_EQ(recorded.bytes, job.size());
    // Moved either way: a forwarding failure is the job's, not the file's.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"processed"});
  }
  auto received = printer.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].bytes == job) << "received " << received[0].count << " bytes";
}

// When the handled file cannot be moved away it must not be printed and recorded again on every
// pass; it is taken again only once it has changed.
TEST_F(SpoolWatcherTest, FileThatCannotBeMovedIsHandledOnceWhileUnchanged) {
  RecordingPrinter printer;
  testing::write_text(spool_ / "processed", "a file where the folder should be");
  write_old(spool_ / "stuck.zpl", kZpl);
  AppConfig settings = make_default_config();
  settings.spoolDir = spool_.string();
  settings.forwardAddr = printer.address();
  start(settings);

  auto recorded = jobs(2);
  let_passes_go_by();
  ASSERT_EQ(state_.jobs_count(), 2u);
  EXPECT_EQ(recorded[0].label, "stuck.zpl");
  EXPECT_EQ(recorded[0].bytes, kZpl.size());
  EXPECT_TRUE(recorded[0].forwarded);
  const JobSummary& failure = recorded[1];
  EXPECT_EQ(failure.source, "spool-folder");
  EXPECT_EQ(failure.label, "stuck.zpl");
  EXPECT_EQ(failure.bytes, 0u);
  EXPECT_TRUE(failure.barcodes.empty());
  EXPECT_FALSE(failure.forwarded);
  EXPECT_EQ(failure.error, "spool move failed: Not a directory");
  EXPECT_EQ(state_.pending_count(), 1u);
  EXPECT_EQ(printer.received().size(), 1u);

  // A new version of the file is a new job.
  write_old(spool_ / "stuck.zpl", kZpl + kZpl);
  auto again = jobs(4);
  let_passes_go_by();
  stop();
  ASSERT_EQ(state_.jobs_count(), 4u);
  EXPECT_EQ(again[2].bytes, 2 * kZpl.size());
  EXPECT_EQ(again[3].error, "spool move failed: Not a directory");
  EXPECT_EQ(printer.wait_closed(2).size(), 2u);
}

// A handled file that cannot be moved away is neither printed nor queued again: not on the next
// pass, and not after a restart either, however often. Once it is gone it is forgotten.
TEST_F(SpoolWatcherTest, FileThatCannotBeMovedIsNotQueuedAgainAfterRestarts) {
  const passwd* nobody = ::getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  struct Case {
    const char* what;
    bool capture;
    std::function<void(const fs::path&)> block;
    // What each start records besides the new file's job: one failure.
    std::string failure;
  };
  const Case cases[] = {
      {"configured folder with a file for processed", false,
       [](const fs::path& folder) { testing::write_text(folder / "processed", "no folder"); },
       "spool move failed: Not a directory"},
      {"capture spool whose processed another account made", true,
       [](const fs::path& folder) {
         fs::create_directories(folder / "processed");
         ASSERT_EQ(::chown((folder / "processed").c_str(), 65534, 65534), 0);
       },
       "spool move failed: {folder}/processed belongs to another account, " +
           std::string(nobody->pw_name) + " (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    const fs::path folder = data.path() / "spool";
    fs::create_directories(folder);
    c.block(folder);
    const fs::path unmoved = data.path() / "data" / kUnmovedSpoolFilesName;
    for (int start = 1; start <= 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      auto state = *SharedState::load(data.path() / "data");
      RecordingEvents events;
      std::shared_ptr<StopSignal> stop = new_stop_signal();
      // One new label each time, with its own barcode; the earlier ones are still there.
      write_old(folder / ("label-" + std::to_string(start) + ".zpl"),
                "^XA^FO50,50^BCN,100,Y,N,N^FD" + std::to_string(start) + "0000^FS^XZ");
      WatchedFolder watched{.path = folder, .handled = std::make_shared<HandledFiles>(unmoved)};
      if (c.capture) {
        watched.source = kSourceCupsOriginal;
        watched.kind = SpoolFolderKind::CaptureSpool;
      }
      std::thread watcher(spool_folder_loop, make_default_config(), state, std::ref(events),
                          std::cref(*stop), watched, quick_timings(), nullptr);
      const bool arrived = events.wait_for(2, 20000);
      let_passes_go_by();
      stop->request();
      watcher.join();
      ASSERT_TRUE(arrived);
      EXPECT_EQ(events.events().size(), 2u);
      EXPECT_EQ(state.pending_count(), static_cast<size_t>(start));
      std::vector<std::string> labels;
      std::vector<std::string> errors;
      for (int i = 0; i < 2; ++i) {
        labels.push_back(state.jobs()[i].label);
        errors.push_back(state.jobs()[i].error.value_or(""));
      }
      std::ranges::sort(labels);
      std::ranges::sort(errors);
      const std::string label = "label-" + std::to_string(start) + ".zpl";
      const std::string failure_label =
          c.capture ? (folder / "processed").string() : std::string(label);
      std::string failure = c.failure;
      if (auto at = failure.find("{folder}"); at != std::string::npos) {
        failure.replace(at, 8, folder.string());
      }
      std::vector<std::string> want_labels = {label, failure_label};
      std::ranges::sort(want_labels);
      EXPECT_EQ(labels, want_labels);
      EXPECT_EQ(errors, (std::vector<std::string>{"", failure}));
      EXPECT_TRUE(fs::exists(folder / label));
      EXPECT_EQ(fs::status(unmoved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Files that have gone are forgotten when the list is read again.
    EXPECT_EQ(HandledFiles(unmoved).size(), 3u);
    fs::remove(folder / "label-2.zpl");
    EXPECT_EQ(HandledFiles(unmoved).size(), 2u);
  }
}

// Made by the spool's owner as the spool is: its group (the pre-filter's) and its mode, so that
// nobody outside that group can read what was printed.
TEST_F(SpoolWatcherTest, CaptureSpoolProcessedIsMadeLikeTheSpool) {
  const passwd* lp = ::getpwnam("lp");
  ASSERT_NE(lp, nullptr);
  for (const mode_t mode : {mode_t{01770}, mode_t{03770}, mode_t{0750}}) {
    SCOPED_TRACE(mode);
    TempDir data;
    auto state = *SharedState::load(data.path() / "data");
    RecordingEvents events;
    std::shared_ptr<StopSignal> stop = new_stop_signal();
    const fs::path capture = data.path() / "capture";
    fs::create_directories(capture);
    ASSERT_EQ(::chown(capture.c_str(), ::geteuid(), lp->pw_gid), 0);
    ASSERT_EQ(::chmod(capture.c_str(), mode), 0);
    write_old(capture / "doc.zpl", kZpl);
    std::thread watcher(spool_folder_loop, make_default_config(), state, std::ref(events),
                        std::cref(*stop), capture_spool(capture), quick_timings(), nullptr);
    const bool moved = testing::eventually([&] { return !fs::exists(capture / "doc.zpl"); });
    stop->request();
    watcher.join();
    ASSERT_TRUE(moved);
    struct stat st {};
    ASSERT_EQ(::stat((capture / "processed").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, lp->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(original_names(capture / "processed"), std::vector<std::string>{"doc.zpl"});
  }
}

// The same as a desktop account would run it: not root, and not in the pre-filter's group, so
// the folder gets that group only from a spool whose folders inherit it (setgid), and the kernel
// keeps setgid on it only for members. It is closed to everyone else either way.
TEST(SpoolWatcherAccountTest, CaptureSpoolProcessedOfANormalAccountHasTheSpoolsGroup) {
  const passwd* lp = ::getpwnam("lp");
  const passwd* account = ::getpwnam("nobody");
  ASSERT_NE(lp, nullptr);
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  TempDir tmp;
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path data = tmp.path() / "data";
  const fs::path capture = tmp.path() / "capture";
  fs::create_directories(data);
  fs::create_directories(capture);
  ASSERT_EQ(::chown(data.c_str(), uid, gid), 0);
  ASSERT_EQ(::chown(capture.c_str(), uid, lp->pw_gid), 0);
  ASSERT_EQ(::chmod(capture.c_str(), 03770), 0);
  write_old(capture / "doc.zpl", kZpl);
  ASSERT_EQ(::chown((capture / "doc.zpl").c_str(), uid, gid), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The account alone, without root's groups; then the watcher until the file has moved.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    auto state = SharedState::load(data);
    if (!state) ::_exit(3);
    RecordingEvents events;
    auto stop = StopSignal::create();
    if (!stop) ::_exit(4);
    std::thread watcher(spool_folder_loop, make_default_config(), *state, std::ref(events),
                        std::cref(**stop), capture_spool(capture), quick_timings(), nullptr);
    const bool moved = testing::eventually([&] { return !fs::exists(capture / "doc.zpl"); });
    (*stop)->request();
    watcher.join();
    ::_exit(moved && events.events().size() == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat((capture / "processed").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, lp->pw_gid);
  EXPECT_EQ(st.st_mode & 01777, mode_t{01770});
  EXPECT_EQ(original_names(capture / "processed"), std::vector<std::string>{"doc.zpl"});
}

// A folder that cannot be listed is recorded once, not once a second: otherwise the failures would
// push every real job out of the recent-jobs list. Once it can be listed again, the next failure
// is a new one and recorded again.
TEST_F(SpoolWatcherTest, FolderThatCannotBeListedIsReportedOncePerEpisode) {
  struct Episode {
    const char* how;
    std::function<void()> break_folder;
    std::string error;
  };
  const Episode episodes[] = {
      {"removed", [&] { fs::remove_all(spool_); }, "spool read failed: No such file or directory"},
      {"replaced by a file",
       [&] {
         // In one step, so that the watcher never sees the folder merely missing.
         const fs::path file = tmp_.path() / "not a folder";
         testing::write_text(file, "not a folder");
         ASSERT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, spool_.c_str(), RENAME_EXCHANGE),
                   0);
         fs::remove_all(file);
       },
       "spool read failed: Not a directory"},
      {"removed again", [&] { fs::remove_all(spool_); },
       "spool read failed: No such file or directory"},
  };
  testing::CapturedLog log;
  start_on_spool();
  // The watcher makes its "processed" folder before the first listing; only then break it.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(spool_ / "processed"); }));
  size_t recorded = 0;
  for (const Episode& episode : episodes) {
    SCOPED_TRACE(episode.how);
    episode.break_folder();
    auto failures = jobs(recorded + 1);
    // Many retries go by (one each 100 ms); the count once the folder is back and its file
    // recorded shows that none of them was recorded again.
    std::this_thread::sleep_for(10 * quick_timings().listing_retry);
    const JobSummary& failure = failures.back();
    EXPECT_EQ(failure.source, "spool-folder");
    EXPECT_EQ(failure.label, spool_.string());
    EXPECT_EQ(failure.bytes, 0u);
    EXPECT_FALSE(failure.forwarded);
    EXPECT_EQ(failure.error, episode.error);

    // Back: files are handled again, and the next failure is a new episode.
    fs::remove_all(spool_);
    fs::create_directories(spool_ / "processed");
    write_old(spool_ / (std::string(episode.how) + ".zpl"), kZpl);
    auto handled = jobs(recorded + 2);
    ASSERT_EQ(handled.size(), recorded + 2) << [&] {
      std::string all;
      for (const JobSummary& job : handled)
        all += job.label + ": " + job.error.value_or("-") + "\n";
      return all;
    }();
    EXPECT_EQ(handled.back().label, std::string(episode.how) + ".zpl");
    EXPECT_EQ(handled.back().error, std::nullopt);
    // The file is moved after its record; the next episode starts once it is out of the way.
    ASSERT_TRUE(testing::eventually(
        [&] { return !fs::exists(spool_ / (std::string(episode.how) + ".zpl")); }));
    recorded += 2;
  }
  // The log names what failed on which folder, and when it could be listed again.
  EXPECT_NE(log.text().find("<4>spool folder \"" + spool_.string() +
                            "\": spool read failed: open folder " + spool_.string() +
                            ": No such file or directory"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("<6>spool folder \"" + spool_.string() + "\" can be listed again"),
            std::string::npos)
      << log.text();
}

// A relative spoolDir would depend on the working directory: it is a listing failure, recorded
// once, and nothing is created.
TEST_F(SpoolWatcherTest, RelativeSpoolDirIsAListingFailureAndCreatesNothing) {
  const fs::path previous = fs::current_path();
  for (const char* spool_dir : {"", "spool", "./labels/in"}) {
    SCOPED_TRACE(spool_dir);
    TempDir cwd;
    fs::current_path(cwd.path());
    TempDir data;
    auto state = *SharedState::load(data.path() / "data");
    RecordingEvents events;
    std::shared_ptr<StopSignal> stop = new_stop_signal();
    AppConfig settings = make_default_config();
    settings.spoolDir = spool_dir;
    std::thread watcher(spool_folder_loop, settings, state, std::ref(events), std::cref(*stop),
                        WatchedFolder{}, quick_timings(), nullptr);
    const bool arrived = events.wait_for(1, 20000);
    std::this_thread::sleep_for(5 * quick_timings().listing_retry);
    stop->request();
    watcher.join();
    fs::current_path(previous);
    ASSERT_TRUE(arrived);
    ASSERT_EQ(state.jobs_count(), 1u);
    EXPECT_EQ(state.jobs()[0].label, spool_dir);
    EXPECT_EQ(state.jobs()[0].error, "spool read failed: spool folder must be an absolute path");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
  }
}

// A file that cannot be read is tried on every pass but recorded once while it stays as it is;
// another file, or a change to it, is a new failure. Root reads any file whatever its mode, so
// the watcher runs as another user's file-system identity here.
TEST_F(SpoolWatcherTest, UnreadableFileIsReportedOnceWhileUnchanged) {
  const std::string plain = "^XA^FO50,50^FDno barcode here^FS^XZ";
  fs::permissions(tmp_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(spool_ / "processed");
  for (const fs::path& folder : {spool_, spool_ / "processed"}) {
    fs::permissions(folder, fs::perms::all);
  }
  // Made unreadable before it enters the folder: the watcher must never see it readable.
  auto unreadable = [&](const std::string& name, const std::string& content) {
    const fs::path staged = tmp_.path() / ("staged-" + name);
    write_old(staged, content);
    fs::permissions(staged, fs::perms::none);
    fs::rename(staged, spool_ / name);
  };
  AppConfig settings = make_default_config();
  settings.spoolDir = spool_.string();
  thread_ = std::thread([&, settings] {
    // This thread only, and nobody's group too: it drops root's file access.
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
    spool_folder_loop(settings, state_, events_, *stop_, WatchedFolder{}, quick_timings(), nullptr);
  });

  struct Step {
    const char* what;
    std::function<void()> change;
    // The label and error of the one job the step records.
    std::string label;
    std::optional<std::string> error;
  };
  const std::string denied = "spool file read failed: Permission denied";
  const Step steps[] = {
      {"an unreadable file", [&] { unreadable("locked.zpl", plain); }, "locked.zpl", denied},
      {"another one", [&] { unreadable("other.zpl", plain); }, "other.zpl", denied},
      {"the first one changed", [&] { unreadable("locked.zpl", plain + plain); }, "locked.zpl",
       denied},
      {"the first one readable",
       [&] {
         fs::permissions(spool_ / "locked.zpl",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       "locked.zpl", std::nullopt},
  };
  size_t recorded = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto now = jobs(recorded + 1);
    let_passes_go_by();
    ASSERT_EQ(state_.jobs_count(), ++recorded);
    EXPECT_EQ(now.back().label, step.label);
    EXPECT_EQ(now.back().error, step.error);
    EXPECT_FALSE(now.back().forwarded);
  }
  EXPECT_EQ(jobs(recorded).back().bytes, 2 * plain.size());
  EXPECT_EQ(original_names(spool_ / "processed"), std::vector<std::string>{"locked.zpl"});
  EXPECT_TRUE(fs::exists(spool_ / "other.zpl"));
}

// Linux takes at most 255 bytes per name, and the handled name adds 58 before the original one:
// a long name is shortened before its extension, never inside a character, and still moved once.
TEST_F(SpoolWatcherTest, LongNamesAreShortenedUnderProcessedAndHandledOnce) {
  auto repeat = [](std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  struct Case {
    std::string name;
    bool kept_whole;
  };
  const Case cases[] = {
      {repeat("a", 193) + ".zpl", true},                        // 197 bytes: just fits
      {repeat("a", 194) + ".zpl", false},                       // one byte too many
      {repeat("a", 251) + ".zpl", false},                       // the longest name there is
      {repeat("\xC3\xA9", 125) + ".zpl", false},                // two-byte characters
      {repeat("\xE2\x82\xAC", 83) + ".prn", false},             // three-byte characters
      {"xy" + repeat("\xF0\x9F\x98\x80", 62) + ".ZPL", false},  // four-byte ones, cut mid-way
  };
  for (const Case& c : cases) {
    ASSERT_LE(c.name.size(), 255u);
    write_old(spool_ / c.name, kZpl + c.name);
  }
  start_on_spool();
  auto recorded = jobs(std::size(cases));
  let_passes_go_by();
  stop();

  ASSERT_EQ(state_.jobs_count(), std::size(cases));
  EXPECT_EQ(names_in(spool_), std::vector<std::string>{"processed"});
  std::vector<std::string> handled = names_in(spool_ / "processed");
  ASSERT_EQ(handled.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(std::ranges::find(recorded, c.name, &JobSummary::label), recorded.end());
    // The handled file whose content names this case.
    auto file = std::ranges::find_if(handled, [&](const std::string& name) {
      return testing::read_text(spool_ / "processed" / name) == kZpl + c.name;
    });
    ASSERT_NE(file, handled.end());
    EXPECT_LE(file->size(), 255u);
    const std::string kept = original_name(*file);
    ASSERT_FALSE(kept.empty()) << *file;
    EXPECT_TRUE(is_valid_utf8(kept));
    const std::string extension = c.name.substr(c.name.rfind('.'));
    if (c.kept_whole) {
      EXPECT_EQ(kept, c.name);
    } else {
      EXPECT_GE(file->size(), 255u - 3) << "cut more than the character that did not fit";
    }
    EXPECT_TRUE(kept.ends_with(extension));
    const std::string stem = kept.substr(0, kept.size() - extension.size());
    EXPECT_TRUE(c.name.starts_with(stem));
  }
}

}  // namespace
}  // namespace brimtrace
