#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "state/event_sink.h"

namespace brimtrace::testing {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records every event the core emits; tests can wait for a number of them.
class RecordingEvents final : public brimtrace::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  void emit(std::string_view event, std::string_view payload_json) override;
  std::vector<Event> events() const;
  // Waits up to `timeout_ms` until at least `count` events arrived; returns whether they did.
  bool wait_for(size_t count, int timeout_ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace brimtrace::testing
