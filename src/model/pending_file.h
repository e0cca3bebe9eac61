#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "model/records.h"

namespace brimtrace {

// Reads pending.json's array of scan events in one pass, handing each event to `take` as soon as
// it is complete, so that no parsed copy of the whole file is ever built. The event handed over
// is the reader's own, reused for the next one: `take` moves out what it keeps. It accepts and
// refuses exactly what parse_json_strict followed by scan_events_from_json does, with the same
// errors; after an error some events may already have been handed over, and the caller drops them.
Result<void> read_pending_events(std::string_view text,
                                 const std::function<void(ScanEvent&)>& take);

}  // namespace brimtrace
