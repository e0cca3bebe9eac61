#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace brimtrace {

// What all picture readers of one capture have read, as the readers sent it (picture records, see
// reader_protocol): each reader is handed what the others learned with its next job, so that a
// picture is read once whichever reader meets it again, and a reader started again after one
// was killed knows everything the ones before it sent. Bounded: once full it starts again empty
// and tells every reader to forget too. Thread-safe.
class KnownPictures {
 public:
  // How far one reader process has been handed the records.
  struct Cursor {
    uint64_t generation = 0;  // 0: a reader that has been handed nothing yet
    size_t next = 0;
  };

  explicit KnownPictures(size_t max_entries = 1000, size_t max_bytes = size_t{64} * 1024 * 1024)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  KnownPictures(const KnownPictures&) = delete;
  KnownPictures& operator=(const KnownPictures&) = delete;

  // The records the reader at `cursor` has not been handed yet, encoded for its request (empty
  // when there are none); the cursor then counts them as handed.
  std::string hand_out(Cursor& cursor);
  // Keeps the records a reader sent (each picture once); that reader knows them already.
  void add(Cursor& cursor, const std::vector<std::string>& records);
  size_t size() const;

 private:
  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
  std::unordered_set<std::string> digests_;
  size_t bytes_ = 0;
  uint64_t generation_ = 1;
};

}  // namespace brimtrace
