#pragma once

// A value and the mutex that guards it, reached only through a locked view, and a lock-order
// check for debug builds.
//
// Every lock has a rank. A thread may take a lock only when every lock it already holds has a
// lower rank, so two locks of the same rank are never held together; a lock marked `alone` may
// be taken only when the thread holds no ranked lock at all. Debug builds (NDEBUG not defined)
// keep a per-thread record of the ranks held and abort with both lock names on a wrong order;
// release builds keep nothing and pay nothing.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace brimtrace {

struct LockRank {
  int level = 0;
  const char* name = "";
  // Taken only while the thread holds no other ranked lock.
  bool alone = false;
};

#ifdef NDEBUG
inline constexpr bool kCheckLockOrder = false;
#else
inline constexpr bool kCheckLockOrder = true;
#endif

namespace lock_order {

// The ranks this thread holds, in the order taken. Deep enough for any path in this program;
// a deeper one is itself a fault and reported as one.
struct HeldRanks {
  static constexpr size_t kMaxHeld = 8;
  const LockRank* ranks[kMaxHeld] = {};
  size_t count = 0;
};

inline thread_local HeldRanks held_ranks;

[[noreturn]] inline void report(const char* what, const LockRank& taking, const LockRank* held) {
  std::fprintf(stderr, "<2>lock order: %s \"%s\"%s%s%s\n", what, taking.name,
               held ? " while holding \"" : "", held ? held->name : "", held ? "\"" : "");
  std::fflush(stderr);
  std::abort();
}

inline void before_lock(const LockRank& taking) {
  HeldRanks& held = held_ranks;
  if (held.count > 0 && taking.alone) report("taking", taking, held.ranks[held.count - 1]);
  for (size_t i = 0; i < held.count; ++i) {
    if (held.ranks[i]->level >= taking.level) report("taking", taking, held.ranks[i]);
  }
  if (held.count == HeldRanks::kMaxHeld) report("too many locks held when taking", taking, nullptr);
}

inline void after_lock(const LockRank& taken) {
  HeldRanks& held = held_ranks;
  held.ranks[held.count++] = &taken;
}

// Locks may be released out of order (a condition variable's wait releases an inner one).
inline void before_unlock(const LockRank& released) {
  HeldRanks& held = held_ranks;
  for (size_t i = held.count; i-- > 0;) {
    if (held.ranks[i] == &released) {
      for (size_t j = i + 1; j < held.count; ++j) held.ranks[j - 1] = held.ranks[j];
      --held.count;
      return;
    }
  }
  report("releasing a lock not held:", released, nullptr);
}

}  // namespace lock_order

// A mutex with a rank. It is Lockable, so std::lock_guard, std::unique_lock and
// std::condition_variable_any work with it. The rank must outlive the mutex (a constant).
template <bool kChecked>
class BasicRankedMutex {
 public:
  explicit constexpr BasicRankedMutex(const LockRank& rank) : rank_(&rank) {}
  explicit BasicRankedMutex(const LockRank&& rank) = delete;  // would dangle
  BasicRankedMutex(const BasicRankedMutex&) = delete;
  BasicRankedMutex& operator=(const BasicRankedMutex&) = delete;

  void lock() {
    if constexpr (kChecked) lock_order::before_lock(*rank_);
    mutex_.lock();
    if constexpr (kChecked) lock_order::after_lock(*rank_);
  }
  bool try_lock() {
    if constexpr (kChecked) lock_order::before_lock(*rank_);
    if (!mutex_.try_lock()) return false;
    if constexpr (kChecked) lock_order::after_lock(*rank_);
    return true;
  }
  void unlock() {
    if constexpr (kChecked) lock_order::before_unlock(*rank_);
    mutex_.unlock();
  }

  const LockRank& rank() const { return *rank_; }

 private:
  const LockRank* rank_;
  std::mutex mutex_;
};

using RankedMutex = BasicRankedMutex<kCheckLockOrder>;

// A value of type T and its mutex. The value is reachable only through `lock()`, whose view holds
// the lock for as long as it lives, or through `with(fn)`, which runs `fn` on the value under the
// lock. Keep I/O and event emission outside both.
template <class T, bool kChecked = kCheckLockOrder>
class BasicGuarded {
 public:
  template <class V>
  class View {
   public:
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }
    // For waiting on a std::condition_variable_any while the view is held.
    std::unique_lock<BasicRankedMutex<kChecked>>& lock() { return lock_; }

   private:
    friend class BasicGuarded;
    View(BasicRankedMutex<kChecked>& mutex, V& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<BasicRankedMutex<kChecked>> lock_;
    V* value_;
  };

  template <class... Args>
  explicit BasicGuarded(const LockRank& rank, Args&&... args)
      : mutex_(rank), value_(std::forward<Args>(args)...) {}
  template <class... Args>
  explicit BasicGuarded(const LockRank&& rank, Args&&... args) = delete;  // would dangle

  View<T> lock() { return View<T>(mutex_, value_); }
  View<const T> lock() const { return View<const T>(mutex_, value_); }

  // Returns what `fn` returns, by value, so that no reference into the value leaves the lock.
  template <class Fn>
  auto with(Fn&& fn) {
    auto view = lock();
    return std::forward<Fn>(fn)(*view);
  }
  template <class Fn>
  auto with(Fn&& fn) const {
    auto view = lock();
    return std::forward<Fn>(fn)(*view);
  }

  // A copy taken under the lock.
  T copy() const { return *lock(); }

 private:
  mutable BasicRankedMutex<kChecked> mutex_;
  T value_;
};

template <class T>
using Guarded = BasicGuarded<T>;

}  // namespace brimtrace
