// Load on the RAW route: many clients at once, and one very large job. No timing is asserted;
// what must hold is that every byte arrives and every job is recorded exactly once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <thread>

#include "capture/capture_harness.h"
#include "capture/loopback_peers.h"

namespace brimtrace {
namespace {

using testing::CaptureHarness;
using testing::RecordingPrinter;

// Each client holds a socket here, one in the proxy and two towards the sink: far more than
// the usual soft limit of open files, so raise it as the program itself does at start-up.
class RaiseOpenFileLimit : public ::testing::Environment {
 public:
  void SetUp() override {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
};
const auto* const kRaiseOpenFileLimit = ::testing::AddGlobalTestEnvironment(new RaiseOpenFileLimit);

AppConfig forwarding_to(const RecordingPrinter& sink) {
  AppConfig settings = make_default_config();
  settings.mode = CaptureMode::RawProxy;
  settings.forwardAddr = sink.address();
  return settings;
}

TEST(RawProxyLoad, AThousandClientsAtOnceEachGetTheirJobRecordedAndRelayed) {
  constexpr size_t kClients = 1000;
  RecordingPrinter sink;
  CaptureHarness capture(forwarding_to(sink));

  struct Client {
    UniqueFd fd;
    std::string label;
    std::string job;
  };
  std::vector<Client> clients(kClients);
  std::map<std::string, size_t> by_label;
  for (size_t i = 0; i < kClients; ++i) {
    // Sizes from a few hundred bytes to several 16 KiB reads.
    clients[i].job = testing::zpl_label("LOAD-" + std::to_string(i), 100 + (i * 7919) % 60000);
    clients[i].fd = testing::connect_loopback(capture.port());
    clients[i].label = "127.0.0.1:" + std::to_string(testing::local_port(clients[i].fd.get()));
    by_label[clients[i].label] = i;
  }
  // All connections are open before anyone sends; then they all send and close together.
  std::vector<std::thread> senders;
  for (size_t t = 0; t < 4; ++t) {
    senders.emplace_back([&clients, t] {
      for (size_t i = t; i < clients.size(); i += 4) {
        testing::send_all(clients[i].fd.get(), clients[i].job);
        clients[i].fd.reset();
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  auto jobs = capture.jobs(kClients, 120000);
  ASSERT_EQ(jobs.size(), kClients);
  std::vector<int> seen(kClients, 0);
  for (const auto& job : jobs) {
    auto found = by_label.find(job["label"].get<std::string>());
    ASSERT_NE(found, by_label.end()) << job.dump();
    const Client& client = clients[found->second];
    ++seen[found->second];
    EXPECT_EQ(job["bytes"], client.job.size());
    EXPECT_EQ(job["forwarded"], true);
    EXPECT_EQ(job["error"], nullptr);
    ASSERT_EQ(job["barcodes"].size(), 1u);
    EXPECT_EQ(job["barcodes"][0]["value"], "LOAD-" + std::to_string(found->second));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(kClients));

  // Each printer connection carries exactly one client's job, byte for byte and in order.
  auto received = sink.wait_closed(kClients, 120000);
  ASSERT_EQ(received.size(), kClients);
  std::vector<std::string> delivered, sent;
  for (auto& r : received) delivered.push_back(std::move(r.bytes));
  for (const Client& client : clients) sent.push_back(client.job);
  std::sort(delivered.begin(), delivered.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_TRUE(delivered == sent);
}

// Bytes for the large job: everything except the ZPL command characters, so the only barcode
// in it is the one its header prints.
class JobBytes {
 public:
  void fill(std::string& chunk) {
    for (char& c : chunk) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      unsigned char byte = static_cast<unsigned char>(state_);
      c = static_cast<char>(byte == '^' || byte == '~' ? byte + 1 : byte);
    }
  }

 private:
  uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

TEST(RawProxyLoad, AJobOf256MiBIsRelayedByteExactAndRecordedWithItsSize) {
  constexpr size_t kSize = size_t{256} << 20;
  RecordingPrinter sink(RecordingPrinter::Options{.close_after = 0, .keep_bytes = false});
  CaptureHarness capture(forwarding_to(sink));

  const std::string head = "^XA^FO10,10^BCN^FDBIG-JOB^FS^FX";
  const std::string tail = "^FS^XZ";
  UniqueFd client = testing::connect_loopback(capture.port());
  testing::StreamHash hash;
  auto send = [&](std::string_view bytes) {
    hash.add(bytes);
    testing::send_all(client.get(), bytes);
  };
  send(head);
  JobBytes generator;
  std::string chunk;
  for (size_t left = kSize - head.size() - tail.size(); left > 0; left -= chunk.size()) {
    chunk.resize(std::min<size_t>(left, 1 << 20));
    generator.fill(chunk);
    send(chunk);
  }
  send(tail);
  client.reset();

  auto received = sink.wait_closed(1, 300000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].count, kSize);
  EXPECT_EQ(received[0].hash, hash.value());

  auto jobs = capture.jobs(1, 300000);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["bytes"], kSize);
  EXPECT_EQ(jobs[0]["forwarded"], true);
  EXPECT_EQ(jobs[0]["barcodes"],
            ordered_json::array({{{"format", "CODE_128"}, {"value", "BIG-JOB"}}}));
}

}  // namespace
}  // namespace brimtrace
