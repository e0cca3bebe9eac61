#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "state/event_sink.h"
#include "model/records.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kSourceSpoolFolder = "spool-folder";
inline constexpr const char* kSourceCupsOriginal = "cups-original";

// Watches one folder until `stop` is set: every finished print file (accepted extension, unchanged
// for 500 ms) becomes a job and is moved into the folder's "processed" subfolder.
// `folder` absent means the settings' spoolDir. In the capture-spool variant nothing is forwarded
// (CUPS prints those jobs itself) and symbolic links are never followed.
void spool_folder_loop(AppConfig settings, SharedState state, EventSink& events,
                       const std::atomic<bool>& stop, std::optional<std::filesystem::path> folder,
                       std::string source, bool capture_spool);

}  // namespace brimtrace
