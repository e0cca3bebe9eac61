// What the queue benchmarks share: a scratch data folder and a pre-filled queue.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/ids.h"
#include "model/json_forms.h"

// A data directory under TMPDIR, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brimtrace-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a queue of `count` events the way the program stores it, so that load starts with them.
inline void write_pending(const std::filesystem::path& dir, int64_t count) {
  brimtrace::ordered_json events = brimtrace::ordered_json::array();
  for (int64_t i = 0; i < count; ++i) {
    brimtrace::ScanEvent event;
    event.id = brimtrace::new_uuid();
    event.rawValue = "0001234567" + std::to_string(i);
    event.format = "CODE_128";
    event.capturedAt = "2026-12-14T13:00:00.000+00:00";
    event.source = "print";
    event.sourceMetadata = {{"jobId", brimtrace::new_uuid()},
                            {"label", "Job " + std::to_string(i)}};
    events.push_back(brimtrace::to_json(event));
  }
  if (!brimtrace::replace_file(dir / "pending.json", brimtrace::pretty(events))) std::abort();
}
