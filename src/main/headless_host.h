#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/dispatcher.h"
#include "state/event_sink.h"

namespace brimtrace {

// Writes whole lines to a file descriptor, one writer at a time, so that replies and events from
// capture threads never interleave.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write_line(std::string_view line);

 private:
  int fd_;
  std::mutex mutex_;  // guards the descriptor's writes and write_failed_
  bool write_failed_ = false;
};

// Events as JSON lines, in the wire's form: {"event":"capture-job","payload":{...}}.
class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  LineWriter& out_;
};

// Serves the dispatcher over standard input and output until SIGINT or SIGTERM: one request line
// in, one answer line out, in the wire's form (core/wire.h). End of input stops reading but not
// the host, which runs as a service. The caller must have blocked both signals in every thread
// (see block_termination_signals) before starting any thread.
void serve_stdio(const Dispatcher& dispatcher, LineWriter& out);

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later.
Result<void> block_termination_signals();

}  // namespace brimtrace
