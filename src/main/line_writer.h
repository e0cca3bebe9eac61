#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// How much the headless host keeps for a reader that is slow or does not read at all.
struct OutputLimits {
  // Events beyond these are dropped and counted; replies are always kept.
  size_t max_lines = 10'000;
  size_t max_bytes = size_t{64} << 20;
  // Replies waiting to be written before the host stops reading requests.
  size_t max_replies = 1'000;
};

// Writes whole lines to a descriptor on its own thread, so that nobody who produces a line
// (a capture thread, the command loop) ever waits for the reader. Lines go out in the order they
// were queued. Replies are never dropped; events that do not fit the limits are, and once the
// queue has drained one "events-dropped" event says how many.
// The writer thread lives until finish() (or the destructor, which gives it no grace).
class LineWriter {
 public:
  static Result<std::unique_ptr<LineWriter>> start(int fd, OutputLimits limits = {});
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void reply(std::string line);
  void event(std::string line);

  // Whether the reply backlog leaves room for another request.
  bool reply_room() const;
  // Readable after a reply has left a full backlog; drain it with drain_event_fd.
  int room_fd() const { return room_.get(); }

  // Writes what is queued for at most `grace`, then ends the thread; what is left is dropped and
  // said in the log.
  void finish(std::chrono::milliseconds grace);

 private:
  LineWriter(int fd, OutputLimits limits, UniqueFd wake, UniqueFd room);
  struct Line {
    std::string text;  // with its newline
    bool reply;
  };
  void push(std::string line, bool reply);
  void run();
  // Writes one line, waiting for room on the descriptor; false when the line was not written
  // (the descriptor failed, or the grace ran out).
  bool write_line(const std::string& text);

  const int fd_;
  const OutputLimits limits_;
  // Whether the descriptor can say how much it takes without waiting; only the writer thread
  // uses it.
  bool ask_before_writing_ = true;
  UniqueFd wake_;  // raised by finish(), so a wait for room on the descriptor ends
  UniqueFd room_;

  mutable std::mutex mutex_;  // guards everything below; never held while writing
  std::condition_variable queued_;
  std::deque<Line> lines_;
  // Queued or being written.
  size_t held_lines_ = 0;
  size_t bytes_ = 0;
  size_t replies_ = 0;
  size_t dropped_ = 0;
  bool finishing_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool write_failed_ = false;  // writer thread only

  std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace brimtrace
