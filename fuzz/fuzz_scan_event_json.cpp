// Reads scan events (one object, or pending.json's array of them) and writes them back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/json_forms.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = brimtrace::parse_json_strict(text);
  if (!json) return 0;
  if (auto event = brimtrace::scan_event_from_json(*json)) {
    check_round_trip(*event, brimtrace::to_json(*event), brimtrace::scan_event_from_json);
  }
  if (auto events = brimtrace::scan_events_from_json(*json)) {
    brimtrace::ordered_json array = brimtrace::ordered_json::array();
    for (const auto& event : *events) array.push_back(brimtrace::to_json(event));
    check_round_trip(*events, array, brimtrace::scan_events_from_json);
  }
  return 0;
}
