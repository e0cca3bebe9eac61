// Starting and stopping capture: which routes run, how a start fails, and the two commands.
#include "capture/capture_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>

#include "capture/capture_harness.h"
#include "capture/loopback_peers.h"
#include "capture/unexpected_exception.h"
#include "core/commands.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureHarness;
using ::testing::HasSubstr;

AppConfig settings_for(CaptureMode mode, std::string spool_dir) {
  AppConfig settings = make_default_config();
  settings.mode = mode;
  settings.listenAddr = "127.0.0.1:0";
  settings.spoolDir = std::move(spool_dir);
  return settings;
}

TEST(CaptureRuntime, StartsOneThreadPerRouteAndWatchesTheCaptureSpoolOnce) {
  testing::TempDir tmp;
  const fs::path capture_spool = tmp.path() / "capture-spool";
  const std::string own = (tmp.path() / "own-spool").string();
  const std::string same = capture_spool.string();
  const std::string trailing = same + "/";
  const std::string doubled = (tmp.path().string() + "//capture-spool");
  struct Case {
    CaptureMode mode;
    bool capture_spool_exists;
    std::string spool_dir;
    size_t threads;
  };
  const Case cases[] = {
      {CaptureMode::RawProxy, true, own, 2},   // RAW listener + capture-spool watcher
      {CaptureMode::RawProxy, false, own, 2},  // the watcher waits for the capture spool
      {CaptureMode::RawProxy, true, same, 1},  // spoolDir is the capture spool: not watched
      {CaptureMode::SpoolFolder, false, own, 2},
      {CaptureMode::SpoolFolder, true, own, 2},
      {CaptureMode::Both, true, own, 3},
      {CaptureMode::Both, true, trailing, 2},  // the folder is watched once, as spoolDir
      {CaptureMode::Both, true, doubled, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_wire(c.mode)) + " spoolDir " + c.spool_dir +
                 (c.capture_spool_exists ? " (capture spool present)" : ""));
    fs::remove_all(capture_spool);
    if (c.capture_spool_exists) fs::create_directories(capture_spool);
    CaptureHarness capture(settings_for(c.mode, c.spool_dir), capture_spool);
    EXPECT_EQ(capture.runtime().thread_count(), c.threads);
    EXPECT_EQ(capture.port() != 0, c.mode != CaptureMode::SpoolFolder);
    capture.runtime().stop();
  }
}

TEST(CaptureRuntime, AFailedStartNamesTheRouteAndLeavesNothingBound) {
  testing::TempDir tmp;
  auto state = SharedState::load(tmp.path() / "data");
  ASSERT_TRUE(state);
  testing::RecordingEvents events;
  SystemPaths paths;
  paths.capture_spool = tmp.path() / "no-capture-spool";
  testing::write_text(tmp.path() / "file", "not a folder");

  testing::RecordingPrinter busy;
  const uint16_t port = testing::free_port();
  const std::string port_addr = "127.0.0.1:" + std::to_string(port);
  const std::string blocked_dir = (tmp.path() / "file" / "spool").string();
  struct Case {
    CaptureMode mode;
    std::string listen;
    std::string spool_dir;
    std::string message;
    std::string cause;  // what the chain beneath the message says, in part
  };
  const Case cases[] = {
      {CaptureMode::RawProxy, busy.address(), "", "bind RAW capture listener " + busy.address(),
       "bind " + busy.address() + ": Address already in use"},
      {CaptureMode::RawProxy, "no port here", "", "bind RAW capture listener no port here",
       "invalid socket address"},
      {CaptureMode::RawProxy, "name.invalid:9100", "",
       "bind RAW capture listener name.invalid:9100", "resolve name.invalid:9100: "},
      {CaptureMode::Both, port_addr, blocked_dir, "create spool capture directory " + blocked_dir,
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    AppConfig settings = settings_for(c.mode, c.spool_dir);
    settings.listenAddr = c.listen;
    auto runtime = CaptureRuntime::start(settings, *state, events, paths);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), c.message);
    EXPECT_NE(runtime.error().cause(), nullptr);  // the system's reason stays for debugging
    EXPECT_THAT(runtime.error().chain(), HasSubstr(c.cause));
  }
  // The listener bound before the spool folder failed has been closed again.
  EXPECT_TRUE(testing::port_is_free(port));
}

// Pretends a file was written long ago, so that a watcher takes it on its first pass.
void write_settled(const fs::path& path, const std::string& content) {
  testing::write_text(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - 10s);
}

// Every thread waits on its own sockets and the one stop signal: with every pause an hour long,
// stop still returns at once, because it wakes each of them. (A thread that slept its pause out
// would hold this test until its time limit.)
TEST(CaptureRuntime, StopWakesEveryThreadWhateverItsPause) {
  testing::TempDir tmp;
  const fs::path capture_spool = tmp.path() / "capture-spool";
  const fs::path spool = tmp.path() / "spool";
  fs::create_directories(capture_spool);
  fs::create_directories(spool);
  // Taken on each watcher's first pass; once they are recorded, each watcher waits for its next.
  write_settled(spool / "a.zpl", "^XA^XZ");
  write_settled(capture_spool / "b.pdf", "%PDF-1.4\n");
  CaptureTimings hour;
  hour.job_silence = hour.accept_retry = hour.pass_interval = hour.listing_retry = hour.stop_grace =
      1h;
  CaptureHarness capture(settings_for(CaptureMode::Both, spool.string()), capture_spool, hour);
  ASSERT_EQ(capture.runtime().thread_count(), 3u);
  // A client is connected and idle: accepted, since a client after it has been served.
  UniqueFd idle = testing::connect_loopback(capture.port());
  UniqueFd served = testing::connect_loopback(capture.port());
  testing::send_all(served.get(), "^XA^XZ");
  served.reset();
  ASSERT_EQ(capture.jobs(3).size(), 3u);

  capture.runtime().stop();
  char byte;
  EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);  // the idle client was let go
  EXPECT_TRUE(testing::port_is_free(capture.port()));
  EXPECT_EQ(capture.jobs().size(), 3u);
}

// A capture thread that throws ends alone, and visibly: at error level in the log and as a
// failure job of its route, not silently while capture still reads as running.
TEST(CaptureThreads, AThreadThatThrowsIsLoggedAndRecordedAsAFailureJob) {
  struct Case {
    const char* what;
    void (*body)();
    std::string error;
  };
  const Case cases[] = {
      {"library exception", [] { throw std::runtime_error("out of luck"); },
       "spool watcher for /srv/labels failed: out of luck"},
      {"anything else", [] { throw 42; },
       "spool watcher for /srv/labels failed: an exception of unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp;
    SharedState state = SharedState::load(tmp.path() / "data").value();
    testing::RecordingEvents events;
    testing::CapturedLog log;
    run_capture_thread("spool watcher for /srv/labels", state, events, "spool-folder",
                       "/srv/labels", c.body);
    auto jobs = state.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].source, "spool-folder");
    EXPECT_EQ(jobs[0].label, "/srv/labels");
    EXPECT_EQ(jobs[0].bytes, 0u);
    EXPECT_FALSE(jobs[0].forwarded);
    EXPECT_EQ(jobs[0].error, c.error);
    EXPECT_EQ(events.events().size(), 1u);
    EXPECT_THAT(log.text(), HasSubstr("<3>spool watcher for /srv/labels ended unexpectedly: " +
                                      c.error.substr(c.error.find(": ") + 2) + "\n"));
  }
}

class CaptureCommandsTest : public ::testing::Test {
 protected:
  CaptureCommandsTest() : app_(load(tmp_.path() / "data"), paths()) {
    app_.shared.update_config([](AppConfig& config) { config.listenAddr = "127.0.0.1:0"; });
    CommandContext context{app_, events_};
    register_core_commands(dispatcher_, context);
    register_capture_commands(dispatcher_, context);
  }
  static SharedState load(const fs::path& dir) { return SharedState::load(dir).value(); }
  SystemPaths paths() const {
    SystemPaths paths;
    paths.capture_spool = tmp_.path() / "no-capture-spool";
    return paths;
  }
  std::expected<std::string, std::string> call(const char* name) {
    return dispatcher_.call(name, ordered_json::object());
  }
  bool running() { return ordered_json::parse(call("get_status").value())["running"]; }

  testing::TempDir tmp_;
  testing::RecordingEvents events_;
  AppState app_;
  Dispatcher dispatcher_;
};

TEST_F(CaptureCommandsTest, StartAndStopKeepTheCaptureSlot) {
  EXPECT_EQ(call("stop_capture"), "null");  // nothing running: still succeeds
  EXPECT_FALSE(running());

  EXPECT_EQ(call("start_capture"), "null");
  EXPECT_TRUE(running());
  CaptureRuntime* first = app_.capture.get();
  ASSERT_NE(first, nullptr);
  const uint16_t port = first->raw_port();

  // A second start neither restarts nor re-reads the settings.
  app_.shared.update_config([](AppConfig& config) { config.mode = CaptureMode::Both; });
  EXPECT_EQ(call("start_capture"), "null");
  EXPECT_EQ(app_.capture.get(), first);
  EXPECT_EQ(first->thread_count(), 2u);  // the listener and the watcher for the capture spool

  EXPECT_EQ(call("stop_capture"), "null");
  EXPECT_FALSE(running());
  EXPECT_EQ(app_.capture, nullptr);
  EXPECT_TRUE(testing::port_is_free(port));
}

TEST_F(CaptureCommandsTest, AFailedStartAnswersTheOutermostMessageAndLeavesTheSlotEmpty) {
  testing::RecordingPrinter busy;
  app_.shared.update_config([&](AppConfig& config) { config.listenAddr = busy.address(); });
  EXPECT_EQ(call("start_capture"), std::unexpected("bind RAW capture listener " + busy.address()));
  EXPECT_FALSE(running());
  EXPECT_EQ(app_.capture, nullptr);
}

}  // namespace
}  // namespace brimtrace
