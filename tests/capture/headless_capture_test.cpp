// The real binary as a service: capture starts with the host, and a label sent to its RAW port
// comes out as a capture-job line and at the printer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "capture/loopback_peers.h"
#include "model/json_forms.h"
#include "support/child_host.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HostProcess;

class HeadlessCaptureTest : public ::testing::Test {
 protected:
  // Must run before the host is started, since capture begins at start-up from these settings.
  void write_config(const std::string& listen, const std::string& forward) {
    fs::path dir = tmp_.path() / "xdg" / "com.quarrytide.brimtrace-print";
    fs::create_directories(dir);
    AppConfig config = make_default_config();
    config.mode = CaptureMode::RawProxy;
    config.listenAddr = listen;
    config.forwardAddr = forward;
    testing::write_text(dir / "config.json", pretty(to_json(config)));
  }
  // Points the child at the temporary folder, where write_config put its settings, instead of the
  // user's own data folder.
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (tmp_.path() / "xdg").string()}};
  }

  // A fixture member, so it outlives the HostProcess local to each test body, and the folder is
  // still there while the child runs.
  testing::TempDir tmp_;
};

TEST_F(HeadlessCaptureTest, CapturesALabelAtStartUpAndEndsCleanlyOnSignal) {
  testing::RecordingPrinter printer;
  // Chosen in advance because the port has to be in the configuration before the host starts.
  const uint16_t port = testing::free_port();
  write_config("127.0.0.1:" + std::to_string(port), printer.address());
  HostProcess host({BRIMTRACE_BINARY, "--headless"}, env());

  const std::string label =
      "^XA^FO50,50^BCN,100,Y,N,N^FDSHIP-42^FS^FO50,200^BQN,2,5^FDQA,https://x.test/1^FS^XZ";
  // The host opens its listener some time after the process starts, so a single immediate connect
  // could be refused.
  UniqueFd client = testing::connect_when_listening(port);
  testing::send_all(client.get(), label);
  // Closing the connection marks the end of the job.
  client.reset();

  std::optional<std::string> line = host.read_line();
  ASSERT_TRUE(line) << host.error_output();
  ordered_json event = ordered_json::parse(*line);
  EXPECT_EQ(event["event"], "capture-job");
  const ordered_json& job = event["payload"];
  EXPECT_EQ(job["source"], "raw-proxy");
  EXPECT_EQ(job["bytes"], label.size());
  EXPECT_EQ(job["forwarded"], true);
  // The QR value keeps its "QA," prefix: field data is reported as it stands in the label.
  EXPECT_EQ(job["barcodes"], ordered_json::parse(R"([
      {"format":"CODE_128","value":"SHIP-42"},
      {"format":"QR_CODE","value":"QA,https://x.test/1"}])"));
  auto received = printer.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, label);

  // An exit status of 0 shows that the host handled SIGTERM and shut down, rather than being
  // killed by it.
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(HeadlessCaptureTest, ACaptureThatCannotStartIsReportedAndCommandsAreStillServed) {
  testing::RecordingPrinter busy;  // holds the listen address
  write_config(busy.address(), "");
  HostProcess host({BRIMTRACE_BINARY, "--headless"}, env());
  // Commands are read as lines, so the newline completes the request.
  host.send(R"({"id":1,"cmd":"get_status"})"
            "\n");
  std::optional<std::string> reply = host.read_line();
  ASSERT_TRUE(reply) << host.error_output();
  // The reply is the first line the host prints: the failed start puts nothing ahead of it on this
  // stream.
  EXPECT_EQ(ordered_json::parse(*reply)["ok"]["running"], false);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  // Checked after the host has ended, when its error output is complete. The newline in the
  // expected text pins the address as the end of the message.
  EXPECT_THAT(host.error_output(),
              HasSubstr("brimtrace-print: capture did not start: bind RAW capture listener " +
                        busy.address() + "\n"));
}

}  // namespace
}  // namespace brimtrace
