// The RAW route end to end over loopback: label clients, the proxy, and a printer sink that
// records exactly what arrives.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/log.h"
#include "capture/capture_harness.h"
#include "capture/forward.h"
#include "capture/loopback_peers.h"

namespace brimtrace {
namespace {

using namespace std::chrono_literals;
using testing::CaptureHarness;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingPrinter;
using ::testing::StartsWith;

// A job of a few bytes ends soon after its client falls silent, a printer that never answers
// is given up on soon, and stop cuts off a job soon. Still long enough that a loaded machine
// does not split a small job or miss a trickle.
CaptureTimings quick_timings() {
  CaptureTimings timings;
  timings.job_silence = 250ms;
  timings.connect = 300ms;
  timings.stop_grace = 600ms;
  return timings;
}

AppConfig raw_settings(std::string forward_addr = "", std::string forward_printer = "") {
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::RawProxy;
  settings.forwardAddr = std::move(forward_addr);
  settings.forwardPrinter = std::move(forward_printer);
  return settings;
}

ordered_json code128(const std::string& value) {
  return ordered_json::array({{{"format", "CODE_128"}, {"value", value}}});
}

// Sends `first`, stays silent past the job silence `timings` give, sends `second` and closes.
// Returns the client's address as the proxy labels it.
// Sends `first`, waits until the proxy has recorded it as a job (its silence ended it), then
// sends `second` on the same connection. Waiting for the record rather than for a fixed time
// keeps the pause real on a slow machine, where the proxy may still be reading `first` long
// after the client wrote it.
std::string send_with_pause(const CaptureHarness& capture, const std::string& first,
                            const std::string& second) {
  UniqueFd client = testing::connect_loopback(capture.port());
  std::string label = "127.0.0.1:" + std::to_string(testing::local_port(client.get()));
  testing::send_all(client.get(), first);
  EXPECT_EQ(capture.jobs(1).size(), 1u) << "the first part was never recorded as a job";
  testing::send_all(client.get(), second);
  return label;
}

TEST(RawProxy, RecordsTheJobUnderTheClientAddressAndRelaysItUnchanged) {
  struct Case {
    const char* listen;
    bool v6;
    const char* label_host;
  };
  for (const Case& c :
       {Case{"127.0.0.1:0", false, "127.0.0.1:"}, Case{"[::1]:0", true, "[::1]:"}}) {
    SCOPED_TRACE(c.listen);
    RecordingPrinter sink;
    AppConfig settings = raw_settings(sink.address());
    settings.listenAddr = c.listen;
    CaptureHarness capture(settings);

    const std::string label = testing::zpl_label("SHIP-0001", 40000);  // several 16 KiB reads
    UniqueFd client = testing::connect_loopback(capture.port(), c.v6);
    const std::string client_label =
        c.label_host + std::to_string(testing::local_port(client.get()));
    testing::send_all(client.get(), label);
    client.reset();

    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["source"], "raw-proxy");
    EXPECT_EQ(jobs[0]["label"], client_label);
    EXPECT_EQ(jobs[0]["bytes"], label.size());
    EXPECT_EQ(jobs[0]["barcodes"], code128("SHIP-0001"));
    EXPECT_EQ(jobs[0]["forwarded"], true);
    EXPECT_EQ(jobs[0]["error"], nullptr);
    auto received = sink.wait_closed(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].bytes == label);
  }
}

TEST(RawProxy, ForwardingSettingsDecideForwardedAndError) {
  RecordingPrinter sink;
  const std::string refused = "127.0.0.1:" + std::to_string(testing::free_port());
  struct Case {
    std::string forward_addr;
    std::string forward_printer;
    bool forwarded;
    std::string error_prefix;  // empty: no error
  };
  const Case cases[] = {
      {"", "", false, ""},
      {"  ", " \t", false, ""},                     // blank settings count as unset
      {sink.address(), "no-such-queue", true, ""},  // TCP wins over the CUPS queue
      {"localhost:9100", "no-such-queue", false, "invalid forward address: "},
      {" " + sink.address(), "", false, "invalid forward address: "},
      {sink.address() + " ", "", false, "invalid forward address: "},
      {refused, "no-such-queue", false, "forward connect failed: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("forwardAddr '" + c.forward_addr + "', forwardPrinter '" + c.forward_printer +
                 "'");
    CaptureHarness capture(raw_settings(c.forward_addr, c.forward_printer));
    UniqueFd client = testing::connect_loopback(capture.port());
    testing::send_all(client.get(), testing::zpl_label("A1"));
    client.reset();
    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["forwarded"], c.forwarded);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(jobs[0]["error"], nullptr);
    } else {
      ASSERT_TRUE(jobs[0]["error"].is_string());
      EXPECT_THAT(jobs[0]["error"].get<std::string>(), StartsWith(c.error_prefix));
    }
    EXPECT_EQ(jobs[0]["barcodes"], code128("A1"));  // captured whatever the printer did
  }
}

TEST(RawProxy, AClientThatSendsNothingIsRecordedOnlyWhenForwardingFailed) {
  {
    RecordingPrinter sink;
    CaptureHarness capture(raw_settings(sink.address()));
    testing::connect_loopback(capture.port()).reset();
    auto received = sink.wait_closed(1);  // the printer connection opened as the client came
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].count, 0u);
    EXPECT_TRUE(capture.stop_and_jobs().empty());
  }
  {
    CaptureHarness capture(raw_settings("127.0.0.1:" + std::to_string(testing::free_port())));
    testing::connect_loopback(capture.port()).reset();
    auto jobs = capture.jobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["bytes"], 0);
    EXPECT_EQ(jobs[0]["forwarded"], false);
    EXPECT_EQ(jobs[0]["error"], "forward connect failed: Connection refused");
  }
}

// The log tells the story of capture: start and stop, each job, and each failure down to the
// address that failed. Barcode values stay out of it unless debug logging was asked for.
TEST(RawProxy, TheLogNamesEveryJobAndTheFailingAddressButNoBarcodeValue) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::free_port());
  const std::string job = testing::zpl_label("SECRET-VALUE-7");
  testing::CapturedLog log;
  std::string client_label;
  uint16_t port = 0;
  {
    CaptureHarness capture(raw_settings(refused));
    port = capture.port();
    UniqueFd client = testing::connect_loopback(port);
    client_label = "127.0.0.1:" + std::to_string(testing::local_port(client.get()));
    testing::send_all(client.get(), job);
    client.reset();
    ASSERT_EQ(capture.jobs(1).size(), 1u);
    capture.runtime().stop();
  }
  const std::string text = log.text();
  EXPECT_THAT(text,
              HasSubstr("<6>capture started: mode raw-proxy; RAW listener on 127.0.0.1:0 (port " +
                        std::to_string(port) + "); forwarding to " + refused + "\n"));
  EXPECT_THAT(
      text, HasSubstr("<4>RAW job from " + client_label + ": forward connect failed: connect to " +
                      refused + ": Connection refused\n"));
  EXPECT_THAT(text, HasSubstr(": source raw-proxy, label \"" + client_label + "\", " +
                              std::to_string(job.size()) +
                              " bytes, 1 barcode, not forwarded, error: forward connect failed: "
                              "Connection refused\n"));
  EXPECT_THAT(text, HasSubstr("<6>capture stopped\n"));
  if (!log_debug_enabled()) {
    EXPECT_THAT(text, Not(HasSubstr("SECRET-VALUE-7")));
  }
}

// Without a TCP destination the job goes to the CUPS queue once it is complete.
TEST(RawProxy, WithOnlyAQueueSetTheJobIsPrintedThroughCups) {
  if (std::string reason = testing::cups_missing_reason(); !reason.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << reason;
    GTEST_SKIP() << reason;
  }
  RecordingPrinter printer;
  testing::PrinterQueue queue(printer);
  ASSERT_TRUE(queue.created());
  CaptureHarness capture(raw_settings("", queue.name()));
  const std::string label = testing::zpl_label("VIA-CUPS", 50000);
  UniqueFd client = testing::connect_loopback(capture.port());
  testing::send_all(client.get(), label);
  client.reset();

  auto jobs = capture.jobs(1, 60000);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["forwarded"], true);
  EXPECT_EQ(jobs[0]["error"], nullptr);
  EXPECT_EQ(jobs[0]["barcodes"], code128("VIA-CUPS"));
  auto received = printer.wait_closed(1, 60000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].bytes == label) << "received " << received[0].count << " bytes";
}

// A pause of more than 750 ms ends a job, but what the client sends afterwards is the next job
// on the same connection, relayed over the same printer connection: nothing is dropped.
TEST(RawProxy, AClientThatPausesMidJobGivesTwoJobsAndLosesNothing) {
  RecordingPrinter sink;
  CaptureHarness capture(raw_settings(sink.address()), {}, quick_timings());
  const std::string first = "^XA^FO10,10^BCN^FDPART-1^FS";
  const std::string second = "^FO10,90^BCN^FDPART-2^FS^XZ";

  const std::string label = send_with_pause(capture, first, second);

  auto jobs = capture.jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["label"], label);
  EXPECT_EQ(jobs[0]["bytes"], first.size());
  EXPECT_EQ(jobs[0]["barcodes"], code128("PART-1"));
  EXPECT_EQ(jobs[1]["label"], label);
  EXPECT_EQ(jobs[1]["bytes"], second.size());
  EXPECT_EQ(jobs[1]["barcodes"], code128("PART-2"));
  for (const auto& job : jobs) {
    EXPECT_EQ(job["forwarded"], true);
    EXPECT_EQ(job["error"], nullptr);
  }
  auto received = sink.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, first + second);
}

TEST(RawProxy, APrinterThatHangsUpMidJobFailsThatJobOnlyAndTheNextJobReconnects) {
  constexpr size_t kPrinterTakes = 64 * 1024;
  RecordingPrinter sink(
      RecordingPrinter::Options{.close_after = kPrinterTakes, .keep_bytes = true});
  CaptureHarness capture(raw_settings(sink.address()));
  const std::string big(8 << 20, 'Z');  // far more than the socket buffers hold
  const std::string next = testing::zpl_label("AFTER");

  send_with_pause(capture, big, next);

  auto jobs = capture.jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["bytes"], big.size());  // captured in full although the printer left
  EXPECT_EQ(jobs[0]["forwarded"], false);
  EXPECT_THAT(jobs[0]["error"].get<std::string>(), StartsWith("forward write failed: "));
  EXPECT_EQ(jobs[1]["bytes"], next.size());
  EXPECT_EQ(jobs[1]["forwarded"], true);
  EXPECT_EQ(jobs[1]["error"], nullptr);
  auto received = sink.wait_closed(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, big.substr(0, kPrinterTakes));
  EXPECT_EQ(received[1].bytes, next);
}

// A printer that closes its connection in an orderly way between two jobs must not swallow the
// next one: the write into the closed connection would succeed and the job would be lost.
TEST(RawProxy, APrinterThatClosesBetweenJobsGetsTheNextJobOnANewConnection) {
  const std::string first = testing::zpl_label("JOB-1");
  const std::string second = testing::zpl_label("JOB-2");
  RecordingPrinter sink(RecordingPrinter::Options{
      .close_after = first.size(), .keep_bytes = true, .reset_on_close = false});
  CaptureHarness capture(raw_settings(sink.address()), {}, quick_timings());

  UniqueFd client = testing::connect_loopback(capture.port());
  testing::send_all(client.get(), first);
  ASSERT_EQ(capture.jobs(1).size(), 1u);
  sink.wait_closed(1);
  testing::send_all(client.get(), second);
  client.reset();

  auto jobs = capture.jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["barcodes"], code128("JOB-2"));
  EXPECT_EQ(jobs[1]["forwarded"], true);
  EXPECT_EQ(jobs[1]["error"], nullptr);
  auto received = sink.wait_closed(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, first);
  EXPECT_EQ(received[1].bytes, second);
}

TEST(RawProxy, APrinterThatNeverAnswersTimesOutAndTheJobIsStillCaptured) {
  testing::UnansweringListener printer;
  CaptureHarness capture(raw_settings(printer.address()), {}, quick_timings());
  UniqueFd client = testing::connect_loopback(capture.port());
  testing::send_all(client.get(), testing::zpl_label("LATE"));
  client.reset();

  auto jobs = capture.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["forwarded"], false);
  EXPECT_THAT(jobs[0]["error"].get<std::string>(), StartsWith("forward connect failed: "));
  EXPECT_EQ(jobs[0]["barcodes"], code128("LATE"));
}

TEST(RawProxy, StopLetsTheOpenJobFinishAndFreesThePort) {
  RecordingPrinter sink;
  CaptureHarness capture(raw_settings(sink.address()));
  const uint16_t port = capture.port();
  const std::string first = "^XA^FO10,10^BCN^FDSTOP";
  const std::string rest = "-1^FS^XZ";

  UniqueFd idle = testing::connect_loopback(port);  // connected, never sends
  UniqueFd client = testing::connect_loopback(port);
  testing::send_all(client.get(), first);
  // Stop must find the job begun: wait until its first part reached the printer.
  auto relayed = [&] {
    size_t total = 0;
    for (const auto& r : sink.received()) total += r.count;
    return total;
  };
  ASSERT_TRUE(testing::eventually([&] { return relayed() >= first.size(); }));

  auto stopped = std::async(std::launch::async, [&] { capture.runtime().stop(); });
  // The listener closes first as stop begins: from then on the job is read while stopping.
  ASSERT_TRUE(testing::eventually([&] { return testing::port_is_free(port); }));
  testing::send_all(client.get(), rest);  // the job is still being read after stop began
  client.reset();
  stopped.get();

  EXPECT_TRUE(testing::port_is_free(port));
  auto jobs = capture.jobs();
  ASSERT_EQ(jobs.size(), 1u);  // the idle connection is closed without a job
  EXPECT_EQ(jobs[0]["bytes"], first.size() + rest.size());
  EXPECT_EQ(jobs[0]["barcodes"], code128("STOP-1"));
  EXPECT_EQ(jobs[0]["forwarded"], true);
  char byte;
  EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);  // capture hung up on the idle client
}

// Stop waits for open jobs only so long: a client that never pauses is cut off after the grace
// period, and its job is recorded as cut short rather than as complete.
TEST(RawProxy, StopCutsOffAClientThatKeepsSendingPastTheGracePeriod) {
  RecordingPrinter sink;
  CaptureTimings timings = quick_timings();
  timings.job_silence = CaptureTimings{}.job_silence;  // far above the trickle's pauses
  CaptureHarness capture(raw_settings(sink.address()), {}, timings);
  UniqueFd client = testing::connect_loopback(capture.port());
  std::atomic<size_t> sent = 0;
  std::thread trickle([&] {
    for (;;) {
      if (::send(client.get(), "x", 1, MSG_NOSIGNAL) != 1) return;  // capture hung up
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return sent >= 3; }));
  capture.runtime().stop();
  trickle.join();

  auto jobs = capture.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["error"], kStoppedMidJobError);
  EXPECT_EQ(jobs[0]["forwarded"], false);
  auto received = sink.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(jobs[0]["bytes"], received[0].count);  // what was read also reached the printer
  EXPECT_GE(received[0].count, 3u);
}

// When the listener runs out of file descriptors, the failure is recorded as a job, once for as
// long as it lasts rather than on every retry, and the listener keeps going once descriptors are
// free again. Running out again later is a new failure, recorded again.
TEST(RawProxy, AFailedAcceptIsRecordedOncePerEpisodeAndTheListenerRecovers) {
  CaptureTimings timings;
  timings.accept_retry = 50ms;
  CaptureHarness capture(raw_settings(), {}, timings);
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  rlimit tight = original;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{original};

  auto has_job = [&](const std::string& value) {
    for (const auto& job : capture.jobs()) {
      if (job["barcodes"] == code128(value)) return true;
    }
    return false;
  };
  size_t recorded = 0;
  for (const std::string value : {"FIRST-EPISODE", "SECOND-EPISODE"}) {
    SCOPED_TRACE(value);
    std::vector<UniqueFd> filler;
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      filler.push_back(std::move(fd));
    }
    filler.pop_back();  // room for the client's own socket only
    UniqueFd client = testing::connect_loopback(capture.port());
    auto failures = capture.jobs(recorded + 1);
    // Many retries go by (one each 50 ms) before descriptors are free again; the count after the
    // client's own job below shows that none of them was recorded again.
    std::this_thread::sleep_for(20 * timings.accept_retry);
    filler.clear();

    ASSERT_GE(failures.size(), recorded + 1);
    const auto& failure = failures[recorded];
    EXPECT_EQ(failure["source"], "raw-proxy");
    EXPECT_EQ(failure["label"], "listener");
    EXPECT_EQ(failure["bytes"], 0);
    EXPECT_EQ(failure["forwarded"], false);
    EXPECT_EQ(failure["error"], "accept failed: Too many open files");

    testing::send_all(client.get(), testing::zpl_label(value));
    client.reset();
    EXPECT_TRUE(testing::eventually([&] { return has_job(value); }));
    recorded += 2;
    EXPECT_EQ(capture.jobs().size(), recorded);
  }
}

}  // namespace
}  // namespace brimtrace
