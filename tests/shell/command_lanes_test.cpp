// The window's command lanes: quick commands are answered while a slow one waits on a peer, and
// a command that throws is answered with an error while the lanes keep serving.
#include "shell/command_lanes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service_fixtures.h"

namespace brimtrace::testing {
namespace {

using ::testing::HasSubstr;

// Every message the lanes post, by request id.
class Outbox {
 public:
  CommandLanes::Post post() {
    return [this](std::string message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(ordered_json::parse(message));
      arrived_.notify_all();
    };
  }
  // The answer to `id`, waiting up to 20 s for it.
  ordered_json answer(const ordered_json& id) {
    std::unique_lock lock(mutex_);
    const ordered_json* found = nullptr;
    arrived_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return (found = find(id)) != nullptr; });
    return found != nullptr ? *found : ordered_json(nullptr);
  }
  // The ids of the answers so far, in the order they came.
  std::vector<ordered_json> answered() const {
    std::lock_guard lock(mutex_);
    std::vector<ordered_json> ids;
    for (const ordered_json& m : messages_) ids.push_back(m["id"]);
    return ids;
  }

 private:
  const ordered_json* find(const ordered_json& id) const {
    for (const ordered_json& m : messages_) {
      if (m["id"] == id) return &m;
    }
    return nullptr;
  }
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ordered_json> messages_;
};

TEST(CommandLanesTest, QuickCommandsAreAnsweredWhileASyncWaitsOnAServiceThatNeverAnswers) {
  RecordingServer service;
  service.set_handler([](const RecordedRequest&) {
    return Reply{200, "", "application/json", Reply::Kind::Silent};
  });
  ClientEnv env;
  env.configure([&](AppConfig& c) {
    c.apiBaseUrl = service.origin();
    c.deviceId = "dev-1";
  });
  AuthState auth;
  auth.access_token = "at";
  auth.expires_at = 4'000'000'000;
  env.shared.set_auth(auth);
  env.shared.queue_scan("value", "CODE_128", "print", "job", "label");

  Outbox outbox;
  CommandLanes lanes(env.dispatcher, outbox.post());
  lanes.serve(R"({"id":"sync","cmd":"sync_pending"})");
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(20)));

  std::chrono::steady_clock::duration longest{};
  int id = 0;
  for (const char* command : {"get_status", "get_config", "recent_jobs", "get_status"}) {
    SCOPED_TRACE(command);
    const auto start = std::chrono::steady_clock::now();
    lanes.serve(compact(ordered_json{{"id", ++id}, {"cmd", command}}));
    EXPECT_TRUE(outbox.answer(id).contains("ok"));
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
  }
  // The figure for the record; how fast is a benchmark's business, not this test's.
  std::cout << "longest quick-command wait during the stalled sync: "
            << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us\n";
  EXPECT_EQ(outbox.answered(), (std::vector<ordered_json>{1, 2, 3, 4}));

  // The program ends: the sync gives up instead of holding the close.
  env.app.begin_stopping();
  lanes.stop();
  EXPECT_TRUE(outbox.answer("sync").contains("error"));
}

TEST(CommandLanesTest, ACommandThatThrowsIsAnsweredWithAnErrorAndTheLanesKeepServing) {
  Dispatcher dispatcher;
  dispatcher.add("throws_error", [](const ordered_json&) -> Result<ordered_json> {
    throw std::runtime_error("boom");
  });
  dispatcher.add("throws_other", [](const ordered_json&) -> Result<ordered_json> { throw 42; });
  dispatcher.add("fine", [](const ordered_json&) -> Result<ordered_json> { return 1; });
  dispatcher.add(
      "throws_slow", [](const ordered_json&) -> Result<ordered_json> { throw 7; },
      CommandLane::slow);
  Outbox outbox;
  CommandLanes lanes(dispatcher, outbox.post());
  int id = 0;
  for (const char* command : {"throws_error", "throws_other", "throws_slow", "fine"}) {
    lanes.serve(compact(ordered_json{{"id", ++id}, {"cmd", command}}));
  }
  EXPECT_EQ(outbox.answer(1)["error"], "throws_error failed unexpectedly: boom");
  EXPECT_EQ(outbox.answer(2)["error"], "throws_other failed unexpectedly");
  EXPECT_EQ(outbox.answer(3)["error"], "throws_slow failed unexpectedly");
  EXPECT_EQ(compact(outbox.answer(4)), R"({"id":4,"ok":1})");
}

TEST(CommandThreadTest, ATaskThatThrowsDoesNotEndTheThread) {
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  CommandThread thread;
  thread.post([] { throw std::runtime_error("task failed"); });
  thread.post([&] {
    std::lock_guard lock(mutex);
    ran = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return ran; }));
}

}  // namespace
}  // namespace brimtrace::testing
