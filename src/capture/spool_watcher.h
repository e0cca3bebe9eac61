#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_timings.h"
#include "capture/job_memory.h"
#include "capture/stop_signal.h"
#include "model/records.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kSourceSpoolFolder = "spool-folder";
inline constexpr const char* kSourceCupsOriginal = "cups-original";

// Watches one folder until `stop` is raised: every finished print file (accepted extension,
// unchanged for `timings.settle`) becomes a job and is moved into the folder's "processed"
// subfolder. Between passes it waits on the stop signal for `timings.pass_interval`.
// `folder` absent means the settings' spoolDir, which must be an absolute path. Only regular files
// are taken: symbolic links in the folder are never followed. In the capture-spool variant
// nothing is forwarded (CUPS prints those jobs itself). A folder that cannot be listed, and a file
// that cannot be read, are recorded once per episode, not on every pass. Once `stop` cuts off,
// a file being forwarded gives up at once. Files keep at most `timings.job_keep_limit` bytes
// each in memory, drawn from `memory` (absent: the watcher's own, of `total_keep_limit`).
void spool_folder_loop(AppConfig settings, SharedState state, EventSink& events,
                       const StopSignal& stop, std::optional<std::filesystem::path> folder,
                       std::string source, bool capture_spool, CaptureTimings timings,
                       std::shared_ptr<JobMemory> memory);

}  // namespace brimtrace
