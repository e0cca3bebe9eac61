// Reads scan events (one object, or pending.json's array of them) and writes them back; what is
// read must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/json_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = brimtrace::parse_json_strict(text);
  if (!json) return 0;
  if (auto event = brimtrace::scan_event_from_json(*json)) {
    const auto written = brimtrace::to_json(*event);
    (void)brimtrace::compact(written);
    auto reread = brimtrace::parse_json_strict(brimtrace::pretty(written));
    if (!reread) __builtin_trap();
    auto again = brimtrace::scan_event_from_json(*reread);
    if (!again || *again != *event) __builtin_trap();
  }
  if (auto events = brimtrace::scan_events_from_json(*json)) {
    brimtrace::ordered_json array = brimtrace::ordered_json::array();
    for (const auto& event : *events) array.push_back(brimtrace::to_json(event));
    auto reread = brimtrace::parse_json_strict(brimtrace::pretty(array));
    if (!reread) __builtin_trap();
    auto again = brimtrace::scan_events_from_json(*reread);
    if (!again || *again != *events) __builtin_trap();
  }
  return 0;
}
