// job_payload through the real binary's headless host: a label captured on the RAW port comes
// back byte for byte, as the window's previews get it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "capture/loopback_peers.h"
#include "model/json_forms.h"
#include "support/child_host.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::HostProcess;

TEST(HeadlessJobPayloadTest, GivesACapturedJobsBytesAndRefusesUnknownIds) {
  testing::TempDir tmp;
  // The port is chosen up front because the child reads it from its settings file, which must be
  // in place before the process starts.
  const uint16_t port = testing::free_port();
  fs::path dir = tmp.path() / "xdg" / "com.quarrytide.brimtrace-print";
  fs::create_directories(dir);
  AppConfig config = make_default_config();
  config.mode = CaptureMode::RawProxy;
  config.listenAddr = "127.0.0.1:" + std::to_string(port);
  testing::write_text(dir / "config.json", pretty(to_json(config)));
  HostProcess host({BRIMTRACE_BINARY, "--headless"},
                   {{"XDG_DATA_HOME", (tmp.path() / "xdg").string()}});

  // The child starts in its own time, so the connection has to wait until it listens.
  UniqueFd client = testing::connect_when_listening(port);
  testing::send_all(client.get(), "^XA^FO50,50^BCN,100^FDPAYLOAD-1^FS^XZ");
  // Closing the connection ends the job; only then is its event awaited.
  client.reset();
  std::optional<std::string> event = host.read_line();
  ASSERT_TRUE(event) << host.error_output();
  // The id is made by the host, so the event is the only place to learn it.
  const std::string id = ordered_json::parse(*event)["payload"]["id"];

  host.send(R"({"id":1,"cmd":"job_payload","args":{"id":")" + id + "\"}}\n");
  // Each reply repeats the number of its request, and the next line must already be that reply,
  // with no other event in between.
  std::optional<std::string> reply = host.read_line();
  ASSERT_TRUE(reply) << host.error_output();
  EXPECT_EQ(*reply,
            R"({"id":1,"ok":{"data":"XlhBXkZPNTAsNTBeQkNOLDEwMF5GRFBBWUxPQUQtMV5GU15YWg==",)"
            R"("truncated":false}})");

  host.send(R"({"id":2,"cmd":"job_payload","args":{"id":"0b6d8c52-3f0e-4b8e-9c67-6f1f6a0e2d11"}})"
            "\n");
  // An error answers its own request and leaves the host running for the signal below.
  reply = host.read_line();
  ASSERT_TRUE(reply) << host.error_output();
  EXPECT_EQ(*reply, R"({"id":2,"error":"job bytes are no longer kept"})");

  // The signal must lead to an orderly end with exit code 0, not to a death by SIGTERM.
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
}  // namespace brimtrace
