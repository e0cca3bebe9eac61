#pragma once

#include <cstddef>
#include <string>

#include "capture/capture_timings.h"
#include "capture/raw_connections.h"
#include "model/records.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kSourceRawProxy = "raw-proxy";
// The most one read takes from a client. Large, so a big job moves in few reads and sends: the
// bytes land straight in the job's buffer and go to the printer from there, and each round costs a
// poll, a read and a send whatever its size. A read never waits for the room to fill, so the first
// byte is no later for it.
inline constexpr size_t kRawReadBufferSize = 256 * 1024;
// The most the first read of a job takes: it goes to the printer before the job keeps it, from a
// small buffer of the connection's own, so that no work on the job's memory comes before it.
inline constexpr size_t kRawFirstReadSize = 16 * 1024;

// Serves one client: relays its bytes to `forwardAddr` as they arrive and records each job.
// A job ends when the client closes or after `timings.job_silence` (750 ms) of silence following
// data; the connection stays open after a silent pause, and bytes sent later form the next job
// on the same connection, so a slow client never loses print data. Returns when the client has
// closed, a read has failed, or capture stopped while the connection was idle.
void handle_raw_connection(RawConnections::Connection connection, AppConfig settings,
                           SharedState state, EventSink& events, std::string label,
                           CaptureTimings timings);

}  // namespace brimtrace
