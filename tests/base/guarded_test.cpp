#include "base/guarded.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimtrace {
namespace {

// The checked variants are used explicitly, so that these tests run in release builds too.
template <class T>
using CheckedGuarded = BasicGuarded<T, true>;
using CheckedMutex = BasicRankedMutex<true>;

constexpr LockRank kOuter{10, "outer"};
constexpr LockRank kWriter{15, "writer", true};
constexpr LockRank kLeft{20, "left"};
constexpr LockRank kRight{20, "right"};
constexpr LockRank kInner{30, "inner"};

TEST(Guarded, ViewsAndWithSeeOneValueAcrossThreads) {
  CheckedGuarded<std::vector<int>> numbers(kLeft);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&numbers, t] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 2 == 0) {
          numbers.lock()->push_back(t);
        } else {
          numbers.with([t](std::vector<int>& v) { v.push_back(t); });
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(numbers.copy().size(), 4000u);
  const auto& read_only = numbers;
  EXPECT_EQ(read_only.with([](const std::vector<int>& v) { return v.size(); }), 4000u);
}

// A view keeps its lock for its whole life, also across a condition-variable wait.
TEST(Guarded, AViewCanWaitOnACondition) {
  CheckedGuarded<bool> ready(kLeft, false);
  std::condition_variable_any changed;
  std::jthread setter([&] {
    *ready.lock() = true;
    changed.notify_all();
  });
  auto view = ready.lock();
  changed.wait(view.lock(), [&] { return *view; });
  EXPECT_TRUE(*view);
}

// One step of a lock sequence: take or release one of the mutexes below.
struct Step {
  const LockRank* rank;
  bool take;
};
Step take(const LockRank& rank) { return {&rank, true}; }
Step release(const LockRank& rank) { return {&rank, false}; }

void run(const std::vector<Step>& steps) {
  CheckedMutex outer(kOuter), writer(kWriter), left(kLeft), right(kRight), inner(kInner);
  auto mutex_of = [&](const LockRank* rank) -> CheckedMutex& {
    if (rank == &kOuter) return outer;
    if (rank == &kWriter) return writer;
    if (rank == &kLeft) return left;
    if (rank == &kRight) return right;
    return inner;
  };
  for (const Step& step : steps) {
    if (step.take) {
      mutex_of(step.rank).lock();
    } else {
      mutex_of(step.rank).unlock();
    }
  }
}

TEST(LockOrder, AcceptsRisingRanksAndForgetsReleasedLocks) {
  const std::vector<std::vector<Step>> sequences = {
      {take(kOuter), take(kLeft), take(kInner), release(kInner), release(kLeft), release(kOuter)},
      {take(kWriter), release(kWriter), take(kOuter), release(kOuter)},
      // Taken alone, a lock may still have others of higher rank taken under it.
      {take(kWriter), take(kInner), release(kInner), release(kWriter)},
      // Released out of order, as a condition variable's wait does.
      {take(kOuter), take(kLeft), release(kOuter), release(kLeft), take(kRight), release(kRight)},
      {take(kLeft), release(kLeft), take(kRight), take(kInner), release(kInner), release(kRight)},
  };
  for (const auto& steps : sequences) run(steps);
}

// Each is checked in a child process; the parent's record of held locks stays empty.
TEST(LockOrderDeathTest, AbortsOnAWrongOrderNamingBothLocks) {
  struct Case {
    std::vector<Step> steps;
    std::string message;
  };
  const Case cases[] = {
      {{take(kLeft), take(kOuter)}, R"(taking "outer" while holding "left")"},
      {{take(kOuter), take(kInner), take(kLeft)}, R"(taking "left" while holding "inner")"},
      // The same rank twice: two locks that are never held together.
      {{take(kLeft), take(kRight)}, R"(taking "right" while holding "left")"},
      // A lock taken alone, though its rank is above the one held.
      {{take(kOuter), take(kWriter)}, R"(taking "writer" while holding "outer")"},
      {{release(kLeft)}, R"(releasing a lock not held: "left")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(run(c.steps), "lock order: " + c.message);
  }
}

TEST(LockOrderDeathTest, GuardedViewsAreChecked) {
  CheckedGuarded<int> left(kLeft, 1);
  CheckedGuarded<int> inner(kInner, 2);
  EXPECT_EQ(left.with([&](int& l) { return l + *inner.lock(); }), 3);
  EXPECT_DEATH(
      {
        auto held = inner.lock();
        left.with([](int&) {});
      },
      R"(taking "left" while holding "inner")");
}

}  // namespace
}  // namespace brimtrace
