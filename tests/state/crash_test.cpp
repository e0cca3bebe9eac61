// Kills a process that is queuing scans at random moments and checks that pending.json always
// parses and holds every scan the process had reported as queued: one scan at a time, jobs with
// many barcodes, and jobs from several threads sharing writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "model/json_forms.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

// Runs the child until it reports its first scan (it may take a while to start on a slow or
// instrumented build), then for about `run_ms` more, then SIGKILLs it; returns the ids it
// reported.
std::vector<std::string> run_and_kill(const std::string& data_dir, const char* mode, int run_ms) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(QUEUE_SCANS_CHILD, QUEUE_SCANS_CHILD, data_dir.c_str(), mode,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string received;
  using Clock = std::chrono::steady_clock;
  // Until the first report the kill moment is not yet counted (bounded by a generous start-up).
  auto deadline = Clock::now() + std::chrono::seconds(30);
  bool started = false;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 1) > 0) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (!started) {
        started = true;
        deadline = Clock::now() + std::chrono::milliseconds(run_ms);
      }
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Whatever is still in the pipe was reported before the kill.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);

  std::vector<std::string> ids;
  size_t start = 0;
  for (size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1) {
    ids.push_back(received.substr(start, nl - start));
  }
  return ids;
}

class CrashSafety : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashSafety, KilledWriterNeverLeavesAShortOrLostQueue) {
  testing::TempDir tmp;
  const std::string data_dir = (tmp.path() / "data").string();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_ms(5, 60);

  std::set<std::string> reported;
  for (int round = 0; round < 60; ++round) {
    for (std::string& id : run_and_kill(data_dir, GetParam(), run_ms(random))) {
      reported.insert(std::move(id));
    }

    std::string text = testing::read_text(tmp.path() / "data" / "pending.json");
    if (text.empty() && reported.empty()) continue;  // killed before the first write
    auto json = parse_json_strict(text);
    ASSERT_TRUE(json) << "round " << round << ": pending.json does not parse";
    auto events = scan_events_from_json(*json);
    ASSERT_TRUE(events) << "round " << round << ": " << events.error().chain();
    std::set<std::string> on_disk;
    for (const ScanEvent& e : *events) on_disk.insert(e.id);
    for (const std::string& id : reported) {
      ASSERT_TRUE(on_disk.contains(id)) << "round " << round << ": scan " << id << " lost";
    }
  }
  EXPECT_GT(reported.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashSafety, ::testing::Values("single", "jobs", "concurrent"));

}  // namespace
}  // namespace brimtrace
