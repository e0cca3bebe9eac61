/*
 * Gives tests a private temporary folder, an event sink that records what it receives, and
 * whole-file reading and writing. Emitting threads and the waiting test share events_ under
 * mutex_, and changed_ wakes waiters after each addition. The file helpers work in binary mode, so
 * contents compare byte for byte.
 */
#include "support/test_support.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brimtrace::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "brimtrace-test-XXXXXX").string();
  // mkdtemp replaces the X's in pattern itself, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing, which would end the program
  // in a destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void RecordingEvents::emit(std::string_view event, std::string_view payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload_json)});
  }
  changed_.notify_all();
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingEvents::wait_for(size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so events that arrived before the call count too.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return events_.size() >= count; });
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace brimtrace::testing
