// "Send again": a listed job's kept bytes go to the printer once more and come back as a new job,
// and the capture state says when the printer is missing labels.
#include <gtest/gtest.h>

#include "capture/loopback_peers.h"
#include "capture/record_job.h"
#include "core/commands.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

// The newline after ^XZ belongs to the job too; the resend must deliver it along with the label.
constexpr std::string_view kLabel = "^XA^FO20,20^BCN,80^FDSHIP-0042^FS^XZ\n";

class ResendJobTest : public ::testing::Test {
 protected:
  ResendJobTest() : app_(*SharedState::load(tmp_.path() / "data")) {
    register_all_commands(dispatcher_, CommandContext{app_, events_});
  }

  // Sets the address directly in the shared state, past the checks of save_config. An empty
  // address means that jobs are not forwarded.
  void forward_to(const std::string& address) {
    app_.shared.update_config([&](AppConfig& config) { config.forwardAddr = address; });
  }
  // A job captured while the printer was away, recorded as capture records it.
  std::string missed_job(std::string_view bytes = kLabel) {
    record_job(app_.shared, events_, "raw-proxy", "listener", bytes, false,
               "forward connect failed: Connection refused", std::nullopt, std::nullopt);
    // The newest job is at the front, so this is the one just recorded.
    return app_.shared.jobs().front().id;
  }
  std::expected<std::string, std::string> resend(const ordered_json& args) {
    return dispatcher_.call("resend_job", args);
  }
  ordered_json status() {
    return ordered_json::parse(*dispatcher_.call("get_status", ordered_json::object()));
  }

  testing::TempDir tmp_;
  testing::RecordingEvents events_;
  AppState app_;
  Dispatcher dispatcher_;
};

TEST_F(ResendJobTest, SendsTheKeptBytesAndRecordsANewJob) {
  testing::RecordingPrinter printer;
  forward_to(printer.address());
  // Recorded after the printer is set, since a job counts as unforwarded only while there is a
  // printer it should have reached.
  const std::string first = missed_job();
  ASSERT_EQ(app_.shared.pending_count(), 1u);
  EXPECT_EQ(status()["forwarding"], "failing");
  EXPECT_EQ(status()["unforwarded"], 1);

  auto answer = resend({{"id", first}});
  ASSERT_TRUE(answer) << answer.error();
  const ordered_json job = ordered_json::parse(*answer);

  // Waits until the printer has seen the connection close, so the bytes compared are the complete
  // job.
  const auto received = printer.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, kLabel);
  EXPECT_NE(job["id"], first);
  EXPECT_EQ(job["label"], "listener (sent again)");
  EXPECT_EQ(job["forwarded"], true);
  EXPECT_EQ(job["error"], nullptr);
  // The new job shows its barcode like any other; it is only left out of the running count checked
  // below.
  EXPECT_EQ(job["barcodes"].size(), 1u);
  // Listed and announced like any job, its bytes kept for a preview or another resend.
  EXPECT_EQ(app_.shared.jobs().front().id, job["id"]);
  EXPECT_EQ(events_.events().back().name, "capture-job");
  EXPECT_TRUE(app_.shared.job_bytes(job["id"].get<std::string>()));
  // The first job queued the scan; the resend queues nothing and counts no new barcode.
  EXPECT_EQ(app_.shared.pending_count(), 1u);
  const ordered_json after = status();
  EXPECT_EQ(after["barcodes"], 1);
  EXPECT_EQ(after["forwarding"], "ok");
  EXPECT_EQ(after["unforwarded"], 0);
}

TEST_F(ResendJobTest, APrinterStillAwayGivesANewJobThatSaysSo) {
  // A printer that is started and destroyed at once yields a port where nothing listens any more,
  // so connecting to it is refused.
  uint16_t closed_port = 0;
  {
    testing::RecordingPrinter gone;
    closed_port = gone.port();
  }
  forward_to("127.0.0.1:" + std::to_string(closed_port));
  const std::string first = missed_job();
  auto answer = resend({{"id", first}});
  // The command succeeds although the printer did not answer: the attempt was made and recorded,
  // and the failure stands in the new job.
  ASSERT_TRUE(answer) << answer.error();
  const ordered_json job = ordered_json::parse(*answer);
  EXPECT_EQ(job["forwarded"], false);
  EXPECT_TRUE(job["error"].get<std::string>().starts_with("forward connect failed")) << job;
  // Still the one missed label.
  EXPECT_EQ(status()["unforwarded"], 1);
}

TEST_F(ResendJobTest, RefusesWhatCannotBeSentAgain) {
  testing::RecordingPrinter printer;
  JobSummary without_bytes;
  without_bytes.id = "route-failure";
  app_.shared.push_job(events_, without_bytes);
  JobSummary large;
  large.id = "large";
  // One byte over the limit is enough: the kept bytes are then cut, and a cut job is refused
  // rather than printed in part.
  large.bytes = kMaxKeptJobBytes + 1;
  app_.shared.push_job(events_, large, std::string(kMaxKeptJobBytes + 1, 'x'));
  forward_to(printer.address());
  const std::string kept = missed_job();

  struct Case {
    ordered_json args;
    std::string error;
    bool with_printer = true;
  };
  const Case cases[] = {
      {{{"id", "never-listed"}}, kJobBytesGoneError},
      {{{"id", "route-failure"}}, kJobBytesGoneError},
      {{{"id", "large"}}, kJobBytesCutError},
      {ordered_json::object(), "missing argument id"},
      {{{"id", kept}}, kNoForwardTargetError, false},
  };
  for (const Case& c : cases) {
    // The printer is not set again afterwards, so the case without one has to stay last.
    if (!c.with_printer) forward_to("");
    auto answer = resend(c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.args;
  }
  // missed_job() only records and sends nothing, so anything received here would come from a
  // refused resend.
  EXPECT_TRUE(printer.received().empty());
  EXPECT_EQ(dispatcher_.lane("resend_job"), CommandLane::slow);
}

TEST_F(ResendJobTest, StatusSaysWhetherLabelsReachAPrinter) {
  EXPECT_EQ(status()["forwarding"], "off");
  missed_job();
  EXPECT_EQ(status()["forwarding"], "off");  // no printer chosen: nothing was missed
  EXPECT_EQ(status()["unforwarded"], 0);
  // Choosing a printer does not count earlier jobs after the fact: the one recorded above stays
  // out, and the state starts at ok.
  app_.shared.update_config([](AppConfig& config) { config.forwardPrinter = "labels"; });
  EXPECT_EQ(status()["forwarding"], "ok");
  missed_job();
  missed_job();
  EXPECT_EQ(status()["forwarding"], "failing");
  EXPECT_EQ(status()["unforwarded"], 2);
  // One label that gets through clears the whole count, from 2 to 0, although the two missed ones
  // were not sent again.
  record_job(app_.shared, events_, "raw-proxy", "listener", kLabel, true, std::nullopt,
             std::nullopt, std::nullopt);
  EXPECT_EQ(status()["forwarding"], "ok");
  EXPECT_EQ(status()["unforwarded"], 0);
  // One barcode for each of the four recorded jobs, whether it was forwarded or not.
  EXPECT_EQ(status()["barcodes"], 4);
}

}  // namespace
}  // namespace brimtrace
