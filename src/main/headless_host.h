#pragma once

#include <functional>
#include <string_view>

#include "core/dispatcher.h"
#include "main/line_writer.h"
#include "state/event_sink.h"

namespace brimtrace {

// Events as JSON lines, in the wire's form: {"event":"capture-job","payload":{...}}. Queued, never
// waited for: a capture thread goes on whether or not anybody reads.
class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  LineWriter& out_;
};

// Serves the dispatcher over standard input and output until SIGINT or SIGTERM: one request line
// in, one answer line out, in the wire's form (core/wire.h). End of input stops reading but not
// the host, which runs as a service. While `out` holds its most replies, no more requests are
// read, so a peer that sends but never reads cannot grow the backlog. The caller must have blocked
// both signals in every thread (see block_termination_signals) before starting any thread.
// Each command runs on a thread of its own, one at a time: a signal that comes while one runs
// calls `stopping` (which must make it end soon), and the host stops once it has answered.
void serve_stdio(const Dispatcher& dispatcher, LineWriter& out,
                 const std::function<void()>& stopping);

// Starts the core, starts capture and serves standard input and output until SIGINT or SIGTERM.
// Returns the exit status; a failed start-up ends with its message on standard error.
int run_headless_host();

// Blocks SIGINT and SIGTERM for the calling thread and the threads it starts later.
Result<void> block_termination_signals();

}  // namespace brimtrace
