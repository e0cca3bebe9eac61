// The state's written lock order, as the debug-build check sees it (checked mutexes are used
// explicitly so that this runs in release builds too).
#include "state/lock_order.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brimtrace {
namespace {

using CheckedMutex = BasicRankedMutex<true>;

// Takes one mutex of each rank in turn and releases them in reverse.
void take_in_turn(const std::vector<const LockRank*>& ranks) {
  std::vector<std::unique_ptr<CheckedMutex>> mutexes;
  for (const LockRank* rank : ranks) {
    mutexes.push_back(std::make_unique<CheckedMutex>(*rank));
    mutexes.back()->lock();
  }
  for (auto it = mutexes.rbegin(); it != mutexes.rend(); ++it) (*it)->unlock();
}

TEST(StateLockOrder, TheWrittenOrderIsAccepted) {
  const std::vector<std::vector<const LockRank*>> orders = {
      {&kCaptureSlotLock, &kSettingsLock, &kPendingLock},
      {&kCaptureSlotLock, &kSettingsLock, &kJobsLock},
      {&kSettingsLock, &kSignInLock},
      {&kConfigFileLock, &kSettingsLock},
      {&kPendingFileLock},
  };
  for (const auto& order : orders) take_in_turn(order);
}

TEST(StateLockOrderDeathTest, AWrongOrderAborts) {
  struct Case {
    std::vector<const LockRank*> order;
    std::string message;
  };
  const Case cases[] = {
      {{&kPendingLock, &kJobsLock}, R"(taking "recent jobs" while holding "pending scans")"},
      {{&kJobsLock, &kPendingLock}, R"(taking "pending scans" while holding "recent jobs")"},
      {{&kSettingsLock, &kCaptureSlotLock}, R"(taking "capture slot" while holding "settings")"},
      {{&kPendingLock, &kSettingsLock}, R"(taking "settings" while holding "pending scans")"},
      {{&kSettingsLock, &kConfigFileLock},
       R"(taking "config.json writer" while holding "settings")"},
      {{&kCaptureSlotLock, &kPendingFileLock},
       R"(taking "pending.json writer" while holding "capture slot")"},
      {{&kPendingFileLock, &kPendingLock},
       R"(taking "pending scans" while holding "pending.json writer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(take_in_turn(c.order), "lock order: " + c.message);
  }
}

}  // namespace
}  // namespace brimtrace
