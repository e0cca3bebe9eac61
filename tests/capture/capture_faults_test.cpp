// Capture against peers that misbehave the way real ones do: printers that stall or resume, an
// lp that never ends, jobs too large to keep. Nothing may hold stop, and nothing may be lost
// silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_harness.h"
#include "capture/forward.h"
#include "capture/http_request_guard.h"
#include "capture/loopback_peers.h"
#include "capture/spool_watcher.h"
#include "capture/unexpected_exception.h"
#include "model/json_forms.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureHarness;
using testing::RecordingPrinter;
using testing::StallingPrinter;
using testing::TempDir;
using testing::write_settled;

constexpr size_t kMiB = 1024 * 1024;

CaptureTimings quick_timings() {
  CaptureTimings timings;
  timings.job_silence = 250ms;
  timings.connect = 300ms;
  timings.settle = 100ms;
  timings.pass_interval = 50ms;
  timings.listing_retry = 100ms;
  timings.stop_grace = 300ms;
  return timings;
}

// Replaces PATH for one test, so that the `lp` that runs is the stand-in.
class ScopedPath {
 public:
  explicit ScopedPath(const fs::path& folder) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

void write_program(const fs::path& path, const std::string& script) {
  testing::write_text(path, "#!/bin/sh\n" + script);
  ::chmod(path.c_str(), 0755);
}

// A print job: one label, padded to `size` bytes.
std::string job_of(size_t size) { return testing::zpl_label("FAULT-1", size); }

// Sends `bytes` from its own thread until done or until capture hangs up; the sent count shows
// how far it got.
class SendingClient {
 public:
  SendingClient(uint16_t port, std::string bytes, bool close_when_done = true)
      : fd_(testing::connect_loopback(port)), bytes_(std::move(bytes)) {
    thread_ = std::thread([this, close_when_done] {
      std::string_view rest = bytes_;
      while (!rest.empty()) {
        ssize_t n =
            ::send(fd_.get(), rest.data(), std::min<size_t>(rest.size(), 65536), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
        sent_ += static_cast<size_t>(n);
      }
      if (close_when_done) ::shutdown(fd_.get(), SHUT_WR);
    });
  }
  ~SendingClient() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Ends the client's own side too: a send blocked on a connection capture has already let go
  // of may otherwise wait for TCP to give up.
  void abandon() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    join();
  }
  size_t sent() const { return sent_; }

 private:
  UniqueFd fd_;
  std::string bytes_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

AppConfig settings_for(CaptureMode mode, const fs::path& spool) {
  AppConfig settings = make_default_config();
  settings.mode = mode;
  settings.spoolDir = spool.string();
  return settings;
}

// Stop, closing the window, saving settings and SIGTERM all end in stop: whatever a printer or lp
// does, stop is over soon after the grace and the job it cut off says so.
TEST(CaptureStop, CutsOffWhatAPeerHoldsOnEveryRoute) {
  struct Case {
    const char* name;
    CaptureMode mode;
    bool by_lp;  // else a printer that accepts and never reads
  };
  const Case cases[] = {
      {"RAW to a stalled printer", CaptureMode::RawProxy, false},
      {"RAW to an lp that never ends", CaptureMode::RawProxy, true},
      {"spool to a stalled printer", CaptureMode::SpoolFolder, false},
      {"spool to an lp that never ends", CaptureMode::SpoolFolder, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path spool = tmp.path() / "spool";
    const fs::path started = tmp.path() / "lp-started";
    fs::create_directories(spool);
    write_program(tmp.path() / "lp", "touch '" + started.string() + "'\nexec sleep 1000\n");
    ScopedPath path(tmp.path());
    StallingPrinter printer;

    AppConfig settings = settings_for(c.mode, spool);
    settings.listenAddr = "127.0.0.1:0";
    if (c.by_lp) {
      settings.forwardPrinter = "Zebra";
    } else {
      settings.forwardAddr = printer.address();
    }
    CaptureHarness capture(settings, {}, quick_timings());
    const std::string job = job_of(c.by_lp ? 4096 : 32 * kMiB);
    std::optional<SendingClient> client;
    if (c.mode == CaptureMode::RawProxy) {
      client.emplace(capture.port(), job);
    } else {
      write_settled(spool / "label.zpl", job);
    }
    // Stop only once the peer holds the job.
    if (c.by_lp) {
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
    } else {
      ASSERT_EQ(printer.wait_accepted(1), 1u);
      if (client) {
        ASSERT_TRUE(testing::eventually([&] { return client->sent() >= kMiB; }));
      }
    }

    const auto before = std::chrono::steady_clock::now();
    capture.runtime().stop();
    const auto took = std::chrono::steady_clock::now() - before;
    ::testing::Test::RecordProperty(
        std::string("stop_ms ") + c.name,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (client) client->abandon();

    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["error"], kStoppedMidJobError);
    EXPECT_EQ(jobs[0]["forwarded"], false);
  }
}

// A printer that takes nothing fails the job after the stall limit, on both routes; one that
// resumes within it gets every byte.
TEST(CaptureForward, AStalledPrinterFailsTheJobAndAResumedOneGetsAllOfIt) {
  struct Case {
    const char* name;
    CaptureMode mode;
    std::optional<std::chrono::milliseconds> resume_after;
    std::chrono::milliseconds stall;
  };
  const Case cases[] = {
      {"RAW, never resumes", CaptureMode::RawProxy, std::nullopt, 300ms},
      {"spool, never resumes", CaptureMode::SpoolFolder, std::nullopt, 300ms},
      {"RAW, resumes", CaptureMode::RawProxy, 400ms, 10s},
      {"spool, resumes", CaptureMode::SpoolFolder, 400ms, 10s},
  };
  const std::string job = job_of(24 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    StallingPrinter printer(c.resume_after);
    AppConfig settings = settings_for(c.mode, tmp.path());
    settings.listenAddr = "127.0.0.1:0";
    settings.forwardAddr = printer.address();
    CaptureTimings timings = quick_timings();
    timings.forward_stall = c.stall;
    CaptureHarness capture(settings, {}, timings);
    std::optional<SendingClient> client;
    if (c.mode == CaptureMode::RawProxy) {
      client.emplace(capture.port(), job);
    } else {
      write_settled(tmp.path() / "label.zpl", job);
    }

    auto jobs = capture.jobs(1, 30000);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["bytes"], job.size());
    if (c.resume_after) {
      EXPECT_EQ(jobs[0]["forwarded"], true);
      EXPECT_TRUE(jobs[0]["error"].is_null()) << jobs[0]["error"];
      capture.runtime().stop();
      auto read = printer.wait_read(1);
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0], job.size());
    } else {
      EXPECT_EQ(jobs[0]["forwarded"], false);
      EXPECT_EQ(jobs[0]["error"], "forward stalled: the printer accepted no data for 300 ms");
    }
  }
}

TEST(CaptureForward, AnLpThatMakesNoProgressIsKilled) {
  TempDir tmp;
  write_program(tmp.path() / "lp", "exec sleep 1000\n");
  ScopedPath path(tmp.path());
  const fs::path spool = tmp.path() / "spool";
  fs::create_directories(spool);
  AppConfig settings = settings_for(CaptureMode::SpoolFolder, spool);
  settings.forwardPrinter = "Zebra";
  CaptureTimings timings = quick_timings();
  timings.lp_no_progress = 300ms;
  CaptureHarness capture(settings, {}, timings);
  write_settled(spool / "label.zpl", job_of(1000));
  auto jobs = capture.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["forwarded"], false);
  EXPECT_EQ(jobs[0]["error"], "CUPS forward failed: lp made no progress for 300 ms");
}

// A job larger than what is kept still reaches the printer whole; it records its full size and
// says that its barcodes come from its first part.
TEST(CaptureMemory, ALargeJobIsRelayedWholeAndKeptInPart) {
  struct Case {
    const char* name;
    CaptureMode mode;
    enum { Tcp, Lp, RefusedTcp, None } forward;
    size_t total_keep_limit;
    const char* error;
    bool forwarded;
  };
  const std::string too_large = "job larger than 1 MiB: barcodes read from the first 1 MiB";
  const Case cases[] = {
      {"RAW to a printer", CaptureMode::RawProxy, Case::Tcp, 64 * kMiB, "", true},
      {"RAW to lp", CaptureMode::RawProxy, Case::Lp, 64 * kMiB, "", true},
      {"RAW, all jobs' memory spent", CaptureMode::RawProxy, Case::Tcp, 128 * 1024, "", true},
      {"RAW to a refused printer", CaptureMode::RawProxy, Case::RefusedTcp, 64 * kMiB,
       "forward connect failed: Connection refused; ", false},
      {"spool to a printer", CaptureMode::SpoolFolder, Case::Tcp, 64 * kMiB, "", true},
      {"spool to lp", CaptureMode::SpoolFolder, Case::Lp, 64 * kMiB, "", true},
  };
  const std::string job = job_of(3 * kMiB + 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path spool = tmp.path() / "spool";
    const fs::path lp_data = tmp.path() / "lp-data";
    fs::create_directories(spool);
    write_program(tmp.path() / "lp", "exec cat >'" + lp_data.string() + "'\n");
    ScopedPath path(tmp.path());
    RecordingPrinter printer;
    AppConfig settings = settings_for(c.mode, spool);
    settings.listenAddr = "127.0.0.1:0";
    if (c.forward == Case::Tcp) settings.forwardAddr = printer.address();
    if (c.forward == Case::RefusedTcp) {
      settings.forwardAddr = "127.0.0.1:" + std::to_string(testing::free_port());
    }
    if (c.forward == Case::Lp) settings.forwardPrinter = "Zebra";
    CaptureTimings timings = quick_timings();
    timings.job_keep_limit = kMiB;
    timings.total_keep_limit = c.total_keep_limit;
    CaptureHarness capture(settings, {}, timings);
    std::optional<SendingClient> client;
    if (c.mode == CaptureMode::RawProxy) {
      client.emplace(capture.port(), job);
    } else {
      write_settled(spool / "label.zpl", job);
    }

    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["bytes"], job.size());
    EXPECT_EQ(jobs[0]["error"], c.error + too_large);
    EXPECT_EQ(jobs[0]["forwarded"], c.forwarded);
    EXPECT_EQ(jobs[0]["barcodes"].size(), 1u);  // the label is in the first part
    if (c.forward == Case::Tcp) {
      auto received = printer.wait_closed(1);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_TRUE(received[0].bytes == job) << received[0].count << " bytes arrived";
    }
    if (c.forward == Case::Lp) {
      EXPECT_TRUE(testing::read_text(lp_data) == job);
    }
  }
}

// Exactly the limit is kept whole: no error, on both routes.
TEST(CaptureMemory, AJobOfExactlyTheLimitIsKeptWhole) {
  const std::string job = job_of(kMiB);
  ASSERT_EQ(job.size(), kMiB);
  for (CaptureMode mode : {CaptureMode::RawProxy, CaptureMode::SpoolFolder}) {
    SCOPED_TRACE(std::string(to_wire(mode)));
    TempDir tmp;
    AppConfig settings = settings_for(mode, tmp.path());
    settings.listenAddr = "127.0.0.1:0";
    CaptureTimings timings = quick_timings();
    timings.job_keep_limit = kMiB;
    CaptureHarness capture(settings, {}, timings);
    if (mode == CaptureMode::RawProxy) {
      SendingClient client(capture.port(), job);
    } else {
      write_settled(tmp.path() / "label.zpl", job);
    }
    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["bytes"], kMiB);
    EXPECT_TRUE(jobs[0]["error"].is_null()) << jobs[0]["error"];
  }
}

// An 8 GiB spool file (sparse, so the test costs no disk) is never read whole.
TEST(CaptureMemory, AHugeSpoolFileRecordsItsFullSize) {
  TempDir tmp;
  const fs::path part = tmp.path() / "huge.part";
  testing::write_text(part, job_of(1000));
  ASSERT_EQ(::truncate(part.c_str(), off_t{8} * 1024 * kMiB), 0);
  timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, part.c_str(), old, 0);
  fs::rename(part, tmp.path() / "huge.prn");
  CaptureTimings timings = quick_timings();
  timings.job_keep_limit = kMiB;
  CaptureHarness capture(settings_for(CaptureMode::SpoolFolder, tmp.path()), {}, timings);
  auto jobs = capture.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["bytes"], uint64_t{8} * 1024 * kMiB);
  EXPECT_EQ(jobs[0]["error"], "job larger than 1 MiB: barcodes read from the first 1 MiB");
  EXPECT_EQ(jobs[0]["barcodes"].size(), 1u);
}

// A web page in the user's browser can fetch() the RAW port: such a request never prints and
// never queues a scan. Label jobs, whatever they start with, still go through whole.
TEST(CaptureHostileClients, AnHttpRequestIsRefusedAndEveryPrintJobRelayed) {
  const std::string label = testing::zpl_label("WEB-1");
  struct Case {
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:9100\r\n\r\n" + label, true},
      {"POST /print HTTP/1.0\n\n" + label, true},
      {"M-SEARCH * HTTP/1.1\r\n" + label, true},
      {label, false},
      {"CT~~CD,~CC^~CT~\n" + label, false},
      {"GET / HTTP/2.0\r\n" + label, false},
      {"GET /x HTTP/1.1", false},  // no line end before the job ended
      {std::string(200000, 'Z'), false},
      {"N\nq812\nB10,10,0,1,2,2,100,B,\"WEB-2\"\nP1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 24));
    RecordingPrinter printer;
    AppConfig settings = make_default_config();
    settings.mode = CaptureMode::RawProxy;
    settings.listenAddr = "127.0.0.1:0";
    settings.forwardAddr = printer.address();
    CaptureHarness capture(settings, {}, quick_timings());
    { SendingClient client(capture.port(), c.bytes); }
    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["bytes"], c.bytes.size());
    auto received = printer.wait_closed(1);
    ASSERT_EQ(received.size(), 1u);
    if (c.refused) {
      EXPECT_EQ(jobs[0]["error"], kRefusedHttpError);
      EXPECT_EQ(jobs[0]["forwarded"], false);
      EXPECT_TRUE(jobs[0]["barcodes"].empty());
      EXPECT_EQ(received[0].count, 0u);
      EXPECT_EQ(capture.state().pending_count(), 0u);
    } else {
      EXPECT_TRUE(jobs[0]["error"].is_null()) << jobs[0]["error"];
      EXPECT_EQ(jobs[0]["forwarded"], true);
      EXPECT_TRUE(received[0].bytes == c.bytes) << received[0].bytes;
    }
  }
}

// Forwarding to the listener itself would make every connection connect to itself.
TEST(CaptureStart, RefusesAForwardAddressThatIsTheListenerItself) {
  const uint16_t port = testing::free_port();
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(testing::free_port());
  struct Case {
    std::string listen;
    std::string forward;
    bool loop;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, "127.0.0.1:" + p, true},
      {"0.0.0.0:" + p, "127.0.0.1:" + p, true},
      {"0.0.0.0:" + p, "[::1]:" + p, true},
      {"[::]:" + p, "127.0.0.1:" + p, true},
      {"127.0.0.1:" + p, "127.0.0.1:" + other, false},
      {"127.0.0.1:" + p, "127.0.0.2:" + p, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " -> " + c.forward);
    TempDir tmp;
    SharedState state = *SharedState::load(tmp.path() / "data");
    testing::RecordingEvents events;
    AppConfig settings = make_default_config();
    settings.mode = CaptureMode::RawProxy;
    settings.listenAddr = c.listen;
    settings.forwardAddr = c.forward;
    SystemPaths paths;
    paths.capture_spool = tmp.path() / "none";
    auto runtime = CaptureRuntime::start(settings, state, events, paths, quick_timings());
    if (c.loop) {
      ASSERT_FALSE(runtime.has_value());
      EXPECT_EQ(runtime.error().message(), kForwardLoopError);
      EXPECT_TRUE(testing::port_is_free(port));
    } else {
      EXPECT_TRUE(runtime.has_value()) << runtime.error().chain();
    }
  }
}

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A local user opening hundreds of idle connections costs at most one thread per slot; a client
// that finds every slot taken waits in the backlog, unrefused, and is served once others leave.
TEST(CaptureHostileClients, IdleConnectionsAreBoundedAndAWaitingClientIsServedLater) {
  RecordingPrinter printer;
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::RawProxy;
  settings.listenAddr = "127.0.0.1:0";
  settings.forwardAddr = printer.address();
  CaptureTimings timings = quick_timings();
  // Counted once capture runs: its own threads (the picture readers one per processor) are no
  // cost of the connections.
  CaptureHarness capture(settings, {}, timings);
  const size_t before = thread_count();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(testing::connect_loopback(capture.port()));
  // Every slot taken: the printer has one connection per served client.
  ASSERT_TRUE(
      testing::eventually([&] { return printer.received().size() >= timings.max_connections; }));
  ASSERT_EQ(printer.received().size(), timings.max_connections);
  const size_t threads = thread_count();
  ::testing::Test::RecordProperty("threads with 300 idle connections",
                                  static_cast<int>(threads - before));
  EXPECT_LE(threads, before + timings.max_connections + 8);

  UniqueFd waiting = testing::connect_loopback(capture.port());
  testing::send_all(waiting.get(), testing::zpl_label("WAITED"));
  ::shutdown(waiting.get(), SHUT_WR);
  // A client that holds a slot sends a job after it: once that one is recorded, the waiting
  // client, which sent first, would have been too had it been served.
  testing::send_all(idle[0].get(), testing::zpl_label("IN-SLOT"));
  auto in_slot = capture.jobs(1);
  ASSERT_EQ(in_slot.size(), 1u);  // not served while every slot is taken
  EXPECT_EQ(in_slot[0]["barcodes"][0]["value"], "IN-SLOT");

  idle.resize(200);  // 100 leave
  auto jobs = capture.jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["barcodes"][0]["value"], "WAITED");
  EXPECT_EQ(jobs[1]["forwarded"], true);
}

// A client that the system connected just before capture stops may already have sent its whole
// job; stopping serves it rather than resetting it unread.
TEST(CaptureHostileClients, AJobWaitingInTheBacklogWhenCaptureStopsIsStillServed) {
  RecordingPrinter printer(RecordingPrinter::Options{.keep_bytes = true});
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::RawProxy;
  settings.listenAddr = "127.0.0.1:0";
  settings.forwardAddr = printer.address();
  CaptureTimings timings = quick_timings();
  timings.max_connections = 1;
  CaptureHarness capture(settings, {}, timings);
  UniqueFd holder = testing::connect_loopback(capture.port());  // takes the only slot
  ASSERT_TRUE(testing::eventually([&] { return !printer.received().empty(); }));
  ASSERT_EQ(printer.received().size(), 1u);

  const std::string label = testing::zpl_label("IN-BACKLOG");
  UniqueFd waiting = testing::connect_loopback(capture.port());
  testing::send_all(waiting.get(), label);
  ::shutdown(waiting.get(), SHUT_WR);
  // The holder's job, sent after the waiting one, is recorded while that one is not.
  const std::string held = testing::zpl_label("HOLDER");
  testing::send_all(holder.get(), held);
  auto before_stop = capture.jobs(1);
  ASSERT_EQ(before_stop.size(), 1u);  // the waiting client is still in the backlog
  EXPECT_EQ(before_stop[0]["barcodes"][0]["value"], "HOLDER");

  auto jobs = capture.stop_and_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["barcodes"][0]["value"], "IN-BACKLOG");
  EXPECT_EQ(jobs[1]["forwarded"], true);
  auto received = printer.wait_closed(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes + received[1].bytes, held + label);
}

TEST(CaptureHostileClients, AConnectionSilentPastTheIdleLimitIsClosed) {
  CaptureTimings timings = quick_timings();
  timings.idle_connection = 300ms;
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::RawProxy;
  settings.listenAddr = "127.0.0.1:0";
  CaptureHarness capture(settings, {}, timings);
  struct Case {
    const char* name;
    bool job_first;
  };
  for (const Case& c : {Case{"never sent", false}, Case{"after a job", true}}) {
    SCOPED_TRACE(c.name);
    UniqueFd client = testing::connect_loopback(capture.port());
    if (c.job_first) testing::send_all(client.get(), testing::zpl_label("BEFORE-IDLE"));
    char byte;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // capture hung up
  }
  EXPECT_EQ(capture.jobs(1).size(), 1u);
}

// A route thread that dies by an exception is recorded each time and comes back; it ends only
// when capture stops.
TEST(CaptureThreads, ARouteThatThrowsIsRecordedAndStartedAgain) {
  TempDir tmp;
  SharedState state = *SharedState::load(tmp.path() / "data");
  testing::RecordingEvents events;
  std::shared_ptr<StopSignal> stop = *StopSignal::create();
  int runs = 0;
  run_route_thread("spool watcher for /x", state, events, kSourceSpoolFolder, "/x", *stop, 10ms,
                   [&] {
                     if (++runs < 3) throw std::bad_alloc();
                     stop->request();  // the third run ends the way a route ends: on stop
                   });
  EXPECT_EQ(runs, 3);
  auto jobs = state.jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].error, "spool watcher for /x failed: std::bad_alloc");
  EXPECT_EQ(jobs[0].label, "/x");
}

}  // namespace
}  // namespace brimtrace
