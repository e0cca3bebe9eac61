// The automatic upload against a recording stand-in of the service, with its waits shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/background_upload.h"
#include "service/device_login.h"
#include "service/scan_upload.h"
#include "service_fixtures.h"

namespace brimtrace::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSyncPath = "/api/v1/sync";

AuthState signed_in() {
  AuthState auth;
  auth.access_token = "at-1";
  auth.refresh_token = "rt-1";
  auth.expires_at = unix_now() + 3600;
  return auth;
}

// Short enough for a test, and a timer that would long have fired when a test looks.
AutoUploadTiming quick_timing() {
  AutoUploadTiming timing;
  timing.after_job = 0ms;
  timing.while_pending = 20ms;
  timing.first_backoff = 20ms;
  timing.longest_backoff = 80ms;
  return timing;
}

// The real timer and backoff (far beyond any test), with a job uploaded at once.
AutoUploadTiming jobs_only() {
  AutoUploadTiming timing;
  timing.after_job = 0ms;
  return timing;
}

// The steps the uploader reports, so that a test waits for the one it needs instead of sleeping.
class Steps {
 public:
  std::function<void(AutoUploadStep)> observer() {
    return [this](AutoUploadStep step) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(step);
      }
      changed_.notify_all();
    };
  }
  size_t count(AutoUploadStep step) const {
    std::lock_guard lock(mutex_);
    return count_locked(step);
  }
  // Waits until `step` was reported `count` times in all; false after 20 seconds.
  bool wait_for(AutoUploadStep step, size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return count_locked(step) >= count; });
  }

 private:
  size_t count_locked(AutoUploadStep step) const {
    return static_cast<size_t>(std::ranges::count(seen_, step));
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<AutoUploadStep> seen_;
};

AutoUploadTiming observed(AutoUploadTiming timing, Steps& steps) {
  timing.observer = steps.observer();
  return timing;
}

class AutoUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.configure([&](AppConfig& c) {
      c.apiBaseUrl = server.origin();
      c.issuer = server.origin() + "/realms/dev";
      c.deviceId = "dev-1";
      c.autoUpload = true;
    });
    env.shared.set_auth(signed_in());
    server.set_handler([](const RecordedRequest& r) {
      return r.path == kSyncPath ? accept_all(r) : Reply{404, "", "text/plain"};
    });
  }

  // A captured job with `count` scans, announced through the host's sink as capture does it.
  void capture(BackgroundUpload& upload, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      env.shared.queue_scan("value-" + std::to_string(queued_++), "CODE_128", "print", "job", "l");
    }
    JobSummary job;
    job.id = "job-" + std::to_string(queued_);
    upload.emit("capture-job", compact(to_json(job)));
  }

  std::vector<RecordingEvents::Event> uploads() const {
    std::vector<RecordingEvents::Event> out;
    for (auto& event : env.events.events()) {
      if (event.name != "capture-job") out.push_back(event);
    }
    return out;
  }

  // Waits until `count` upload events arrived (capture-job events pass through the sink too).
  bool wait_uploads(size_t count, size_t jobs) { return env.events.wait_for(count + jobs, 20000); }

  size_t syncs() const {
    size_t n = 0;
    for (const RecordedRequest& r : server.requests()) n += r.path == kSyncPath;
    return n;
  }

  RecordingServer server;
  ClientEnv env;
  size_t queued_ = 0;
};

TEST_F(AutoUploadTest, AJobWithScansDrainsTheQueueBatchByBatch) {
  BackgroundUpload upload(env.app, env.events, jobs_only());
  capture(upload, 250);
  ASSERT_TRUE(wait_uploads(3, 1));
  upload.stop();

  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& event : uploads()) seen.emplace_back(event.name, event.payload);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"upload", R"({"synced":100,"pending":150})"},
                      {"upload", R"({"synced":100,"pending":50})"},
                      {"upload", R"({"synced":50,"pending":0})"}}));
  EXPECT_EQ(env.shared.pending_count(), 0u);
  EXPECT_EQ(syncs(), 3u);
  // The captured job still reached the host, first.
  EXPECT_EQ(env.events.events().front().name, "capture-job");
}

TEST_F(AutoUploadTest, NothingIsUploadedWhenTurnedOffOrSignedOut) {
  struct Case {
    const char* what;
    bool enabled;
    AuthState auth;
  } cases[] = {
      {"turned off (the default)", false, signed_in()},
      {"signed out", true, AuthState{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.configure([&](AppConfig& config) { config.autoUpload = c.enabled; });
    env.shared.set_auth(c.auth);
    {
      Steps steps;
      BackgroundUpload upload(env.app, env.events, observed(quick_timing(), steps));
      const size_t rounds_before = steps.count(AutoUploadStep::RoundDone);
      capture(upload, 3);
      // One round may have been under way as the job came; the next one saw the job, and a timer
      // round followed. None may upload.
      ASSERT_TRUE(steps.wait_for(AutoUploadStep::RoundDone, rounds_before + 3));
    }
    EXPECT_EQ(syncs(), 0u);
    EXPECT_EQ(uploads().size(), 0u);
  }
  // Turned on again, the timer alone takes what waited.
  env.configure([&](AppConfig& config) { config.autoUpload = true; });
  env.shared.set_auth(signed_in());
  BackgroundUpload upload(env.app, env.events, quick_timing());
  ASSERT_TRUE(env.events.wait_for(3, 20000));  // the two jobs of the cases, then the upload
  upload.stop();
  EXPECT_EQ(uploads().at(0).payload, R"({"synced":6,"pending":0})");
}

TEST_F(AutoUploadTest, FailuresAreReportedAndRetriedUntilTheServiceTakesThem) {
  int failures_left = 3;
  std::mutex failures_mutex;
  server.set_handler([&](const RecordedRequest& r) {
    std::lock_guard lock(failures_mutex);
    if (r.path != kSyncPath) return Reply{404, "", "text/plain"};
    if (failures_left > 0) {
      --failures_left;
      return Reply{503, "down for maintenance", "text/plain"};
    }
    return accept_all(r);
  });
  BackgroundUpload upload(env.app, env.events, quick_timing());
  capture(upload, 5);
  ASSERT_TRUE(wait_uploads(4, 1));
  upload.stop();

  auto seen = uploads();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].name, "upload-failed");
    EXPECT_EQ(ordered_json::parse(seen[i].payload)["error"],
              "BrimTrace sync failed with 503: down for maintenance");
  }
  EXPECT_EQ(seen[3].name, "upload");
  EXPECT_EQ(seen[3].payload, R"({"synced":5,"pending":0})");
}

TEST_F(AutoUploadTest, WaitsWhileSyncNowUploads) {
  Steps steps;
  BackgroundUpload upload(env.app, env.events, observed(quick_timing(), steps));
  {
    // "Sync now" holds the upload lock for its batch.
    std::lock_guard manual(env.app.sync_mutex);
    capture(upload, 2);
    // The uploader came to the lock with work to do, and waits there.
    ASSERT_TRUE(steps.wait_for(AutoUploadStep::SyncLockBusy, 1));
    EXPECT_EQ(syncs(), 0u);
  }
  ASSERT_TRUE(wait_uploads(1, 1));
  upload.stop();
  EXPECT_EQ(uploads().at(0).payload, R"({"synced":2,"pending":0})");
}

TEST_F(AutoUploadTest, StopCutsOffAnUploadUnderWayAndReportsNothingAfter) {
  server.set_handler([](const RecordedRequest& r) {
    Reply silent;
    silent.kind = Reply::Kind::Silent;
    return r.path == kSyncPath ? silent : Reply{404, "", "text/plain"};
  });
  BackgroundUpload upload(env.app, env.events, jobs_only());
  capture(upload, 2);
  ASSERT_TRUE(server.wait_for_requests(1, 20s));
  ASSERT_EQ(syncs(), 1u);
  upload.stop();  // returns once the request is cancelled, long before its 15-second limit
  EXPECT_EQ(uploads().size(), 0u);
  EXPECT_EQ(env.shared.pending_count(), 2u);
}

}  // namespace
}  // namespace brimtrace::testing
