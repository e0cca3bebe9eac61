#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "capture/capture_timings.h"
#include "capture/raw_client.h"
#include "capture/raw_connections.h"
#include "model/records.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

// Opens the RAW listening socket: `listen_addr` is host:port ("[v6]:port" for a literal v6
// address); names are resolved and every address is tried in order. Non-blocking, and with
// SO_REUSEADDR so that a restarted capture can bind again at once.
Result<UniqueFd> bind_raw_listener(const std::string& listen_addr);

// Accepts RAW clients on the non-blocking `listener` until the connections' stop signal is
// raised, one thread per client labelled with the client's address. Waits in poll on the
// listener and the stop signal only. The caller owns the listener, so that a listener thread
// started again after a failure goes on with the same socket.
void raw_proxy_loop(const UniqueFd& listener, AppConfig settings, SharedState state,
                    EventSink& events, std::shared_ptr<RawConnections> connections,
                    CaptureTimings timings);

}  // namespace brimtrace
