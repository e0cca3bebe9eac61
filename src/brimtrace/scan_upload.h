#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "model/json_forms.h"
#include "model/records.h"
#include "net/http_client.h"
#include "state/shared_state.h"

namespace brimtrace {

// Events per upload request; a call uploads one batch.
inline constexpr size_t kSyncBatchSize = 100;

// Request bodies, keys in ascending byte order, schemaVersion 1.
ordered_json registration_body(const AppConfig& config);
ordered_json sync_body(const std::string& device_id, std::span<const ScanEvent> events);

// Uploads the oldest pending scans (at most one batch) and drops those the service
// acknowledges. Refreshes the access token and registers the device first when needed.
Result<SyncResult> sync_pending(SharedState& shared, const HttpTimeouts& timeouts = {});

}  // namespace brimtrace
