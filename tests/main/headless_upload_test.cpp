// The automatic upload in the real headless host: signed in through the real authorization
// server, a label over the RAW route, the scans at the service stand-in, and the host's events.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/unique_fd.h"
#include "model/json_forms.h"
#include "service_fixtures.h"
#include "support/child_host.h"

namespace brimtrace::testing {
namespace {

namespace fs = std::filesystem;

// Sends the whole label over one loopback connection. The ASSERT macros return only from this
// function, so after a failed connect the calling test still goes on to its next read.
void send_label(int port, const std::string& label) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // MSG_NOSIGNAL turns a connection closed by the host into an EPIPE result; without it SIGPIPE
  // would end the whole test process.
  ASSERT_EQ(::send(fd.get(), label.data(), label.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(label.size()));
}

class HeadlessUploadTest : public ::testing::Test {
 protected:
  // Starts the host with automatic upload on or off, and signs it in.
  void start(bool auto_upload) {
    // The handler must be in place before the host starts. It accepts each event id found in the
    // request body, which is what lets the tests expect a pending count of 0 afterwards; other
    // paths get a 404.
    service.set_handler([](const RecordedRequest& r) {
      if (r.path != "/api/v1/sync") return Reply{404, "", "text/plain"};
      ordered_json acks = ordered_json::array();
      const ordered_json body = ordered_json::parse(r.body);
      for (const auto& event : body["events"]) {
        acks.push_back({{"eventId", event["id"]}, {"status", "accepted"}});
      }
      return Reply{200, compact(ordered_json{{"acknowledgements", acks}})};
    });
    listen_port = closed_port();
    const fs::path data_dir = tmp.path() / "xdg" / "com.quarrytide.brimtrace-print";
    fs::create_directories(data_dir);
    AppConfig config = make_default_config();
    config.listenAddr = "127.0.0.1:" + std::to_string(listen_port);
    config.apiBaseUrl = service.origin();
    config.issuer = idp.issuer();
    config.deviceId = "dev-headless";
    config.autoUpload = auto_upload;
    write_text(data_dir / "config.json", pretty(to_json(config)));

    host.emplace(
        std::vector<std::string>{BRIMTRACE_BINARY, "--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (tmp.path() / "xdg").string()}});
    host->send(R"({"id":1,"cmd":"begin_login"})"
               "\n");
    ordered_json begun = next_line();
    ASSERT_TRUE(begun.contains("ok")) << begun.dump();
    // Approval has to come between the two commands, because the first poll is expected to answer
    // "authorized" and is not repeated.
    idp.approve(begun["ok"]["userCode"]);
    host->send(R"({"id":2,"cmd":"poll_login"})"
               "\n");
    ASSERT_EQ(compact(next_line()), R"({"id":2,"ok":{"status":"authorized"}})");
  }

  // When no line comes in time this gives JSON null instead of dereferencing an empty optional, so
  // the comparisons in the tests fail with a readable value.
  ordered_json next_line(int timeout_ms = 20000) {
    auto line = host->read_line(timeout_ms);
    return line ? ordered_json::parse(*line) : ordered_json(nullptr);
  }

  IdentityServer idp;
  RecordingServer service;
  TempDir tmp;
  int listen_port = 0;
  // Declared last and so destroyed first: the host goes away while the servers and the directory
  // it was given still exist.
  std::optional<HostProcess> host;
};

TEST_F(HeadlessUploadTest, TurnedOnAJobsScansAreUploadedAndReportedAsEvents) {
  start(true);
  send_label(listen_port, "^XA^BCN^FDHEADLESS-1^FS^FO20,80^BCN^FDHEADLESS-2^FS^XZ");

  ordered_json job = next_line();
  EXPECT_EQ(job["event"], "capture-job");
  EXPECT_EQ(compact(next_line()), R"({"event":"upload","payload":{"synced":2,"pending":0}})");
  // The upload event has been read by now, so the request is already recorded and no wait is
  // needed. Both scans must have travelled in the same request.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ordered_json body = ordered_json::parse(requests[0].body);
  EXPECT_EQ(body["events"][0]["payload"]["rawValue"], "HEADLESS-1");
  EXPECT_EQ(body["events"][1]["payload"]["rawValue"], "HEADLESS-2");
}

TEST_F(HeadlessUploadTest, TurnedOffTheScansWaitForSyncNow) {
  start(false);
  send_label(listen_port, "^XA^BCN^FDHEADLESS-OFF^FS^XZ");
  EXPECT_EQ(next_line()["event"], "capture-job");
  // The job has been through; a while later nothing more has come and nothing was sent.
  EXPECT_EQ(host->read_line(2000), std::nullopt);
  EXPECT_TRUE(service.requests().empty());
  // The scan held back must still be queued: syncing by hand reports 1 synced and 0 left.
  host->send(R"({"id":3,"cmd":"sync_pending"})"
             "\n");
  EXPECT_EQ(compact(next_line()), R"({"id":3,"ok":{"synced":1,"pending":0}})");
}

}  // namespace
}  // namespace brimtrace::testing
