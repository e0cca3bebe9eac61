#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"

namespace brimtrace {

using ordered_json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 256;

// Strict JSON parsing for our own records: trailing bytes other than whitespace and a key that
// appears twice in any object are errors (the library alone would keep the last duplicate), and
// so is nesting deeper than kMaxJsonDepth.
Result<ordered_json> parse_json_strict(std::string_view text);

// The field readers every part of the program reads JSON objects with. Each names the key in its
// error and never quotes a value, which may be a secret. Keys not asked for are ignored.

// parse_json_strict, and the value must be an object ("not a JSON object").
Result<ordered_json> parse_json_object(std::string_view text);
// The member `key` of `object`, or nullptr when it has none (or is not an object).
const ordered_json* find_member(const ordered_json& object, const char* key);
// A member that must be present with the given type.
Result<std::string> required_text(const ordered_json& object, const char* key);
Result<bool> required_boolean(const ordered_json& object, const char* key);
// An unsigned integer (a fraction or a negative number is refused).
Result<uint64_t> required_count(const ordered_json& object, const char* key);
// A member that may be absent or null, both meaning none.
Result<std::optional<std::string>> optional_text(const ordered_json& object, const char* key);
Result<std::optional<uint64_t>> optional_count(const ordered_json& object, const char* key);

const char* to_wire(CaptureMode mode);
Result<CaptureMode> capture_mode_from_wire(std::string_view text);
const char* to_wire(LoginPoll status);

// Object forms, keys in the written order.
ordered_json to_json(const AppConfig& config);
ordered_json to_json(const DecodedBarcode& barcode);
ordered_json to_json(const JobSummary& job);
ordered_json to_json(const ScanEvent& event);
ordered_json to_json(const CaptureStatus& status);
ordered_json to_json(const LoginStart& start);
ordered_json to_json(LoginPoll poll);
ordered_json to_json(const SyncResult& result);

// Reading from an already parsed value: keys in any order, unknown keys ignored, every required
// key present with the right type. The error names the first problem.
Result<AppConfig> app_config_from_json(const ordered_json& value);
Result<ScanEvent> scan_event_from_json(const ordered_json& value);
Result<std::vector<ScanEvent>> scan_events_from_json(const ordered_json& value);

// Text forms: pretty (files: two-space indent, no final newline) and compact (commands, events).
// Both write UTF-8 as is, escaping only the quotation mark, the backslash and control characters.
std::string pretty(const ordered_json& value);
std::string compact(const ordered_json& value);
// compact(to_json(job)) byte for byte, written straight from the record: a job of thousands of
// barcodes is announced without building its tree first.
std::string compact_job_text(const JobSummary& job);

// pending.json written piece by piece, byte for byte what pretty() makes of the array of its
// events, without building that array: a queue of 100,000 scans is written on every job.

// Appends `text` as a quoted JSON string, exactly as pretty() and compact() write it.
void append_json_string(std::string& out, std::string_view text);
// The pretty form of `value` as it appears as a member of an object in pending.json's array
// (its lines indented by four more spaces), for append_pending_event.
std::string pretty_pending_metadata(const ordered_json& value);
// Appends the opening of the array, one event after `written` others (its metadata already in
// the form pretty_pending_metadata gives), and the close of an array holding `written` events.
void append_pending_event(std::string& out, size_t written, std::string_view id,
                          std::string_view raw_value, std::string_view format, bool duplicate,
                          std::string_view captured_at, std::string_view source,
                          std::string_view metadata);
void append_pending_end(std::string& out, size_t written);

}  // namespace brimtrace
