#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_timings.h"
#include "capture/handled_files.h"
#include "capture/job_memory.h"
#include "capture/reading_pool.h"
#include "capture/spool_upkeep.h"
#include "capture/stop_signal.h"
#include "model/records.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kSourceSpoolFolder = "spool-folder";
inline constexpr const char* kSourceCupsOriginal = "cups-original";

enum class SpoolFolderKind {
  // The folder of the settings (or another a user picked): its files are forwarded.
  Configured,
  // The capture printer's spool: CUPS prints those jobs itself, so nothing is forwarded, and only
  // files that the capture filter or this account put there are taken. It comes and goes with
  // the capture printer: while it is absent or closed to this account nothing is recorded, and
  // it is looked for again every `listing_retry`.
  CaptureSpool,
};

// Which folder a watcher watches, and what its jobs are recorded as.
struct WatchedFolder {
  // Absent: the settings' spoolDir.
  std::optional<std::filesystem::path> path{};
  std::string source = kSourceSpoolFolder;
  SpoolFolderKind kind = SpoolFolderKind::Configured;
  // The capture spool is tidied by these limits when the watcher starts, every
  // `upkeep.interval` after that, and as soon as "processed" may have grown past its size.
  // A configured folder is the user's own: nothing in it is removed.
  SpoolUpkeepLimits upkeep{};
  // Where files handled but not moved are remembered, so that they are not handled again while
  // they stay (shared by the watchers, kept in the data folder). Absent: the watcher's own list,
  // in memory only.
  std::shared_ptr<HandledFiles> handled{};
};

// Watches one folder until `stop` is raised: every finished print file (accepted extension,
// unchanged for `timings.settle`) becomes a job and is moved into the folder's "processed"
// subfolder. Between passes it waits on the stop signal for `timings.pass_interval`. A file that
// cannot be moved is not handled again while it stays as it is. The capture spool's "processed"
// is made by the spool's owner only, with the spool's group and mode; while it cannot be used
// (another account's, say) that is reported once and handled files stay where they are.
// The folder must be an absolute path. Only regular files are taken: symbolic links in the folder
// are never followed. A folder that cannot be listed, and a file
// that cannot be read, are recorded once per episode, not on every pass. Once `stop` cuts off,
// a file being forwarded gives up at once. Files keep at most `timings.job_keep_limit` bytes
// each in memory, drawn from `memory` (absent: the watcher's own, of `total_keep_limit`).
// Pictures are read in this thread, before the next file.
void spool_folder_loop(AppConfig settings, SharedState state, EventSink& events,
                       const StopSignal& stop, WatchedFolder folder, CaptureTimings timings,
                       std::shared_ptr<JobMemory> memory);

// The same, with files whose pictures need reading handed to `reading`, so that the next file
// never waits for them.
void spool_folder_loop_reading(AppConfig settings, SharedState state, EventSink& events,
                               const StopSignal& stop, WatchedFolder folder, CaptureTimings timings,
                               std::shared_ptr<JobMemory> memory,
                               std::shared_ptr<ReadingPool> reading);

}  // namespace brimtrace
