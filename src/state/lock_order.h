#pragma once

#include "base/guarded.h"

namespace brimtrace {

// Lock order. Where one thread holds more than one of these locks it takes them in this order:
//
//   1. capture slot        (AppState)
//   2. settings            (SettingsStore)
//   3. pending  or  jobs   (ScanQueue, JobList; never both at once)
//   4. sign-in             (SharedState; taken alone by the service client)
//
// The config.json writer lock serialises writes of config.json; it is taken before the settings
// lock whose snapshot it writes, and never while another lock of this list is held. The
// pending.json writer lock (who writes pending.json next, and how far the file has got) is only
// ever held alone: the one writer releases it before it takes the pending lock for its snapshot
// and before any file I/O.
// No lock is held across a child program, a network request or an event emission.
//
// The ranks below say the same to the debug-build check in base/guarded.h, which aborts on a
// wrong order; pending and jobs share a rank so that holding both is caught too. The stored
// label formats of a capture session (zpl/stored_formats.cpp, below this module) rank after all
// of these: their files lock at 60, then their memory at 70; the spool files that could not be
// moved (capture/handled_files.cpp) lock their file at 80, then their list at 90; the memory kept
// from a large job for the next (capture/job_memory.h) locks at 100, a leaf.
inline constexpr LockRank kCaptureSlotLock{10, "capture slot"};
inline constexpr LockRank kConfigFileLock{15, "config.json writer", true};
inline constexpr LockRank kSettingsLock{20, "settings"};
inline constexpr LockRank kPendingLock{30, "pending scans"};
inline constexpr LockRank kJobsLock{30, "recent jobs"};
inline constexpr LockRank kSignInLock{40, "sign-in"};
inline constexpr LockRank kPendingFileLock{50, "pending.json writer", true};

}  // namespace brimtrace
