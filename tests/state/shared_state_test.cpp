#include "state/shared_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/json_forms.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;
using testing::RecordingEvents;
using testing::TempDir;
using testing::write_text;

class SharedStateTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "data"; }
  fs::path config_file() const { return dir() / "config.json"; }
  fs::path pending_file() const { return dir() / "pending.json"; }

  SharedState load_ok() {
    auto state = SharedState::load(dir());
    EXPECT_TRUE(state) << state.error().chain();
    return std::move(*state);
  }
  AppConfig config_on_disk() {
    return *app_config_from_json(*parse_json_strict(read_text(config_file())));
  }
  std::vector<ScanEvent> pending_on_disk() {
    return *scan_events_from_json(*parse_json_strict(read_text(pending_file())));
  }
  // Files in the data directory whose name starts with `prefix`.
  std::vector<fs::path> files_starting(const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  }

  TempDir tmp_;
};

TEST_F(SharedStateTest, FirstStartCreatesDirectorySpoolAndDefaults) {
  SharedState state = load_ok();
  EXPECT_TRUE(fs::is_directory(dir() / "spool"));
  EXPECT_FALSE(fs::exists(pending_file()));  // only written once a scan is queued
  AppConfig written = config_on_disk();
  EXPECT_EQ(written, state.config());
  EXPECT_EQ(written.spoolDir, (dir() / "spool").string());
  EXPECT_EQ(written.mode, CaptureMode::RawProxy);
  EXPECT_EQ(written.listenAddr, "127.0.0.1:9100");
  EXPECT_FALSE(written.installationId.empty());
  EXPECT_EQ(read_text(config_file()).back(), '}');  // no final newline

  // The generated installation id is fixed from then on.
  EXPECT_EQ(load_ok().config().installationId, written.installationId);
}

TEST_F(SharedStateTest, UnusableSettingsAreKeptAsideAndReplacedByDefaults) {
  const std::string contents[] = {"{}", "{not json", R"({"mode":"spool"})", ""};
  for (const std::string& content : contents) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_text(config_file(), content);
    SharedState state = load_ok();
    EXPECT_EQ(config_on_disk(), state.config()) << content;
    auto aside = files_starting("config.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(read_text(aside[0]), content);
  }
}

TEST_F(SharedStateTest, BlankSpoolDirIsReplacedOtherTextKept) {
  AppConfig config = make_default_config();
  fs::create_directories(dir());
  for (const std::string spool : {"   ", ""}) {
    config.spoolDir = spool;
    write_text(config_file(), pretty(to_json(config)));
    EXPECT_EQ(load_ok().config().spoolDir, (dir() / "spool").string());
    EXPECT_EQ(config_on_disk().spoolDir, (dir() / "spool").string());
  }
  config.spoolDir = (tmp_.path() / "elsewhere").string() + " ";
  write_text(config_file(), pretty(to_json(config)));
  EXPECT_EQ(load_ok().config().spoolDir, config.spoolDir);
  EXPECT_TRUE(fs::is_directory(config.spoolDir));

  // A relative folder written into the file by hand is kept, but never made relative to
  // whatever the working directory is.
  const fs::path previous = fs::current_path();
  TempDir cwd;
  fs::current_path(cwd.path());
  config.spoolDir = "labels/spool";
  write_text(config_file(), pretty(to_json(config)));
  const std::string loaded = load_ok().config().spoolDir;
  fs::current_path(previous);
  EXPECT_EQ(loaded, "labels/spool");
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Settings and scans are the user's alone: the folder is 0700 and the records 0600, also where an
// earlier version left them readable by everyone, and whatever mode a left-over temporary file had.
TEST_F(SharedStateTest, DataIsPrivateAlsoWhereAnEarlierVersionLeftItOpen) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  struct Entry {
    std::string name;
    std::string content;
    mode_t before;
    mode_t after;
  };
  const Entry entries[] = {
      {"config.json", pretty(to_json(make_default_config())), 0644, 0600},
      {"pending.json", "[]", 0644, 0600},
      {"pending.tmp", "[", 0666, 0600},
      {"config.json.unreadable-20250102T030405.678Z", "{", 0644, 0600},
      {"pending.json.unreadable-20250102T030405.678Z", "[{", 0640, 0600},
      {"notes.txt", "not ours", 0644, 0644},
  };
  for (const Entry& entry : entries) {
    write_text(dir() / entry.name, entry.content);
    ASSERT_EQ(::chmod((dir() / entry.name).c_str(), entry.before), 0);
  }
  // A link is left alone, and so is what it points to.
  fs::create_symlink(dir() / "notes.txt", dir() / "config.json.unreadable-link");

  SharedState state = load_ok();
  EXPECT_EQ(mode_of(dir()), 0700u);
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(mode_of(dir() / entry.name), entry.after);
  }
  EXPECT_TRUE(fs::is_symlink(dir() / "config.json.unreadable-link"));

  // Written files are private too, also over a temporary file left open by someone else.
  write_text(dir() / "pending.tmp", "[");
  ASSERT_EQ(::chmod((dir() / "pending.tmp").c_str(), 0644), 0);
  state.queue_scan("v", "EAN_8", "print", "j", "l");
  EXPECT_EQ(mode_of(pending_file()), 0600u);
  EXPECT_EQ(pending_on_disk().size(), 1u);

  // A settings file that cannot be used is set aside privately, and replaced by a private one.
  write_text(config_file(), "{not json");
  ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
  load_ok();
  EXPECT_EQ(mode_of(config_file()), 0600u);
  for (const fs::path& aside : files_starting("config.json.unreadable-2")) {
    SCOPED_TRACE(aside);
    EXPECT_EQ(mode_of(aside), 0600u);
  }
  EXPECT_EQ(files_starting("config.json.unreadable-2").size(), 2u);
}

TEST_F(SharedStateTest, QueuedScansSurviveRestartAndMarkDuplicates) {
  SharedState state = load_ok();
  ScanEvent first = state.queue_scan("12345", "CODE_128", "print", "job-1", "label.zpl");
  ScanEvent second = state.queue_scan("12345", "QR_CODE", "print", "job-1", "label.zpl");
  ScanEvent other = state.queue_scan("12345 ", "CODE_128", "print", "job-2", "x");
  EXPECT_FALSE(first.duplicate);
  EXPECT_TRUE(second.duplicate);  // format is not compared
  EXPECT_FALSE(other.duplicate);  // compared byte for byte
  EXPECT_EQ(compact(first.sourceMetadata), R"({"jobId":"job-1","label":"label.zpl"})");

  EXPECT_EQ(pending_on_disk(), (std::vector<ScanEvent>{first, second, other}));
  EXPECT_EQ(load_ok().pending(), (std::vector<ScanEvent>{first, second, other}));

  // Once uploaded and removed, the value is no longer a duplicate.
  EXPECT_EQ(state.remove_pending({first.id, second.id}), 1u);
  EXPECT_FALSE(state.queue_scan("12345", "CODE_128", "print", "job-3", "y").duplicate);
}

// A job's scans go in one step; the duplicate rule sees what is pending, what an earlier scan of
// the same job added, and forgets values once their events are removed.
TEST_F(SharedStateTest, QueueScansQueuesAJobAtOnceWithTheDuplicateRule) {
  SharedState state = load_ok();
  ScanEvent before = state.queue_scan("A", "CODE_128", "print", "job-0", "l");
  const std::vector<DecodedBarcode> barcodes = {
      {"EAN_13", "A"}, {"CODE_128", "B"}, {"QR_CODE", "B"}, {"CODE_39", "C"}};
  auto queued = state.queue_scans(barcodes, "print", "job-1", "label.zpl");
  ASSERT_TRUE(queued.saved) << queued.saved.error().chain();
  ASSERT_EQ(queued.events.size(), 4u);
  std::vector<bool> duplicates;
  for (size_t i = 0; i < queued.events.size(); ++i) {
    EXPECT_EQ(queued.events[i].rawValue, barcodes[i].value);
    EXPECT_EQ(queued.events[i].format, barcodes[i].format);
    EXPECT_EQ(compact(queued.events[i].sourceMetadata), R"({"jobId":"job-1","label":"label.zpl"})");
    duplicates.push_back(queued.events[i].duplicate);
  }
  EXPECT_EQ(duplicates, (std::vector<bool>{true, false, true, false}));

  std::vector<ScanEvent> all = {before};
  all.insert(all.end(), queued.events.begin(), queued.events.end());
  EXPECT_EQ(pending_on_disk(), all);
  EXPECT_EQ(load_ok().pending(), all);
  // An upload asks for the oldest few only.
  EXPECT_EQ(state.pending(2), std::vector<ScanEvent>(all.begin(), all.begin() + 2));
  EXPECT_EQ(state.pending(0), std::vector<ScanEvent>{});
  EXPECT_EQ(state.pending(9), all);

  // "A" is still pending once (the job's copy), "B" no longer at all.
  state.remove_pending({before.id, queued.events[1].id, queued.events[2].id});
  auto again =
      state.queue_scans(std::vector<DecodedBarcode>{{"F", "A"}, {"F", "B"}}, "print", "job-2", "l");
  ASSERT_TRUE(again.saved);
  EXPECT_TRUE(again.events[0].duplicate);
  EXPECT_FALSE(again.events[1].duplicate);
  EXPECT_EQ(pending_on_disk().size(), 4u);

  // A job without barcodes writes nothing.
  auto none = state.queue_scans({}, "print", "job-3", "l");
  EXPECT_TRUE(none.saved);
  EXPECT_TRUE(none.events.empty());
}

// Scans of one job share what they have in common in memory; a stored queue whose neighbours
// differ in any shared part (or hold metadata of any shape) must be written back unchanged.
TEST_F(SharedStateTest, AStoredQueueIsWrittenBackByteForByte) {
  fs::create_directories(dir());
  auto event = [](const char* id, const char* at, const char* source, ordered_json metadata) {
    return to_json(ScanEvent{id, std::string("v") + id, "CODE_128", false, at, source, metadata});
  };
  const ordered_json job = {{"jobId", "j1"}, {"label", "l"}};
  ordered_json stored = ordered_json::array({
      event("1", "t1", "print", job), event("2", "t1", "print", job),
      event("3", "t2", "print", job),      // another time
      event("4", "t2", "raw-proxy", job),  // another source
      event("5", "t2", "raw-proxy", {{"jobId", "j1"}, {"label", "m"}}),
      event("6", "t2", "raw-proxy", nullptr),
      event("7", "t2", "raw-proxy", {{"z", {1, 2.5, "é\n"}}, {"a", ordered_json::object()}}),
      event("8", "t2", "raw-proxy", job),  // as an earlier one, not as the one before
  });
  stored[1]["duplicate"] = true;
  write_text(pending_file(), pretty(stored));
  SharedState state = load_ok();
  ASSERT_TRUE(state.persist_pending());
  EXPECT_EQ(read_text(pending_file()), pretty(stored));
  EXPECT_EQ(*scan_events_from_json(stored), state.pending());
}

TEST_F(SharedStateTest, OneBadEventEmptiesTheQueueButKeepsTheFile) {
  fs::create_directories(dir());
  const std::string bad = R"([{"id":"a","rawValue":"1","format":"F","duplicate":false,)"
                          R"("capturedAt":"t","source":"print","sourceMetadata":{}},{"id":"b"}])";
  write_text(pending_file(), bad);
  SharedState state = load_ok();
  EXPECT_EQ(state.pending_count(), 0u);
  auto aside = files_starting("pending.json.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), bad);

  state.queue_scan("v", "EAN_13", "print", "j", "l");
  EXPECT_EQ(pending_on_disk().size(), 1u);
}

TEST_F(SharedStateTest, RecentJobsKeepTheNewest200AndAnnounceEach) {
  SharedState state = load_ok();
  RecordingEvents events;
  for (int i = 1; i <= 201; ++i) {
    JobSummary job;
    job.id = "job-" + std::to_string(i);
    state.push_job(events, job);
  }
  auto jobs = state.jobs();
  ASSERT_EQ(jobs.size(), 200u);
  EXPECT_EQ(jobs.front().id, "job-201");
  EXPECT_EQ(jobs.back().id, "job-2");
  auto emitted = events.events();
  ASSERT_EQ(emitted.size(), 201u);
  EXPECT_EQ(emitted.back().name, "capture-job");
  EXPECT_THAT(emitted.back().payload, ::testing::StartsWith(R"({"id":"job-201",)"));
}

TEST_F(SharedStateTest, WriteFailuresKeepMemoryAndTheOldFile) {
  SharedState state = load_ok();
  state.queue_scan("before", "CODE_39", "print", "j", "l");
  const std::string pending_before = read_text(pending_file());
  const std::string config_before = read_text(config_file());

  // A directory where the temporary file must go makes every write fail, even for root.
  fs::create_directory(dir() / "pending.tmp");
  fs::create_directory(dir() / "config.tmp");

  ScanEvent event = state.queue_scan("after", "CODE_39", "print", "j", "l");
  EXPECT_EQ(event.rawValue, "after");
  EXPECT_EQ(state.pending_count(), 2u);
  EXPECT_EQ(read_text(pending_file()), pending_before);

  AppConfig changed = state.config();
  changed.stationId = "new";
  state.set_config(changed);
  auto written = state.persist_config();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Is a directory");
  EXPECT_EQ(state.config().stationId, "new");
  EXPECT_EQ(read_text(config_file()), config_before);

  // The next successful write catches up with everything held in memory.
  fs::remove(dir() / "pending.tmp");
  state.queue_scan("third", "CODE_39", "print", "j", "l");
  EXPECT_EQ(pending_on_disk().size(), 3u);
}

// What load and queue_scan cannot return goes to the log with its reason, and never a scanned
// value: those are logged only at debug level.
TEST_F(SharedStateTest, ProblemsThatCannotBeReturnedAreLogged) {
  fs::create_directories(dir());
  write_text(config_file(), "{not json");
  write_text(tmp_.path() / "file", "x");
  ::testing::internal::CaptureStderr();
  SharedState state = load_ok();
  const std::string load_log = ::testing::internal::GetCapturedStderr();
  const std::string aside = files_starting("config.json.unreadable-").at(0).filename().string();
  EXPECT_EQ(load_log, "<4>" + config_file().string() + " cannot be used; kept as " + aside +
                          ", starting with the default settings: parse " + config_file().string() +
                          ": not valid JSON\n");

  AppConfig config = state.config();
  config.spoolDir = (tmp_.path() / "file" / "spool").string();
  write_text(config_file(), pretty(to_json(config)));
  ::testing::internal::CaptureStderr();
  load_ok();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "<4>spool folder not created: create directory " + config.spoolDir + ": Not a directory\n");

  fs::create_directory(dir() / "pending.tmp");
  ::testing::internal::CaptureStderr();
  state.queue_scan("SECRET-VALUE-42", "CODE_39", "print", "j", "l");
  const std::string scan_log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(scan_log, HasSubstr("<3>scan queued in memory only, pending.json not written: "
                                  "Is a directory: open " +
                                  (dir() / "pending.tmp").string() + ": Is a directory\n"));
  EXPECT_THAT(scan_log, ::testing::Not(HasSubstr("SECRET-VALUE-42")));
}

TEST_F(SharedStateTest, DataDirectoryThatCannotBeCreated) {
  write_text(tmp_.path() / "file", "x");
  auto state = SharedState::load(tmp_.path() / "file" / "data");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "create BrimTrace Print data directory");
  // The log gets the folder and the system's reason.
  EXPECT_EQ(state.error().chain(), "create BrimTrace Print data directory: create directory " +
                                       (tmp_.path() / "file" / "data").string() +
                                       ": Not a directory");
}

}  // namespace
}  // namespace brimtrace
