// The real headless host with a peer that never reads its standard output: capture goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/loopback_peers.h"
#include "model/json_forms.h"
#include "support/child_host.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;

TEST(HeadlessUnreadOutputTest, JobsAreForwardedAndRecordedAndASignalStillEndsTheHost) {
  testing::TempDir tmp;
  testing::RecordingPrinter printer;
  const uint16_t port = testing::free_port();
  const fs::path dir = tmp.path() / "xdg" / "com.quarrytide.brimtrace-print";
  fs::create_directories(dir);
  AppConfig config = make_default_config();
  config.mode = CaptureMode::RawProxy;
  config.listenAddr = "127.0.0.1:" + std::to_string(port);
  config.forwardAddr = printer.address();
  testing::write_text(dir / "config.json", pretty(to_json(config)));
  testing::HostProcess host({BRIMTRACE_BINARY, "--headless"},
                            {{"XDG_DATA_HOME", (tmp.path() / "xdg").string()}});

  // Enough events to fill the pipe several times over; nobody reads them.
  constexpr int kJobs = 400;
  std::vector<std::string> labels;
  for (int i = 0; i < kJobs; ++i) {
    labels.push_back(testing::zpl_label("UNREAD-" + std::to_string(i), 600));
    UniqueFd client = testing::connect_when_listening(port);
    testing::send_all(client.get(), labels.back());
    host.error_output();  // the log is read, as the journal would
  }

  std::vector<std::string> forwarded;
  for (const auto& received : printer.wait_closed(kJobs)) forwarded.push_back(received.bytes);
  std::ranges::sort(forwarded);
  std::ranges::sort(labels);
  EXPECT_EQ(forwarded, labels);

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.error_output();
  const ordered_json pending = ordered_json::parse(testing::read_text(dir / "pending.json"));
  EXPECT_EQ(pending.size(), static_cast<size_t>(kJobs));
}

}  // namespace
}  // namespace brimtrace
