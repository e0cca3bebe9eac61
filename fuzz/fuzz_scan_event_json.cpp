// Reads scan events (one object, or pending.json's array of them) and writes them back; the
// one-pass reader of pending.json must agree with the tree reader on every input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/json_forms.h"
#include "model/pending_file.h"
#include "round_trip.h"

namespace {

// Both readers must accept or refuse the same texts: with equal events in the same order, or with
// the same error chain.
void check_one_pass_reader(std::string_view text,
                           const brimtrace::Result<std::vector<brimtrace::ScanEvent>>& tree) {
  std::vector<brimtrace::ScanEvent> events;
  auto read = brimtrace::read_pending_events(
      text, [&](brimtrace::ScanEvent& e) { events.push_back(std::move(e)); });
  if (read.has_value() != tree.has_value()) __builtin_trap();
  // Events handed over before a failure are not compared; a refused text only has to fail with the
  // same errors.
  if (!read) {
    if (read.error().chain() != tree.error().chain()) __builtin_trap();
  } else if (events != *tree) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = brimtrace::parse_json_strict(text);
  if (!json) {
    // A syntax error is compared too: the parser's error serves as the tree reader's result.
    check_one_pass_reader(text, std::unexpected(json.error()));
    return 0;
  }
  if (auto event = brimtrace::scan_event_from_json(*json)) {
    check_round_trip(*event, brimtrace::to_json(*event), brimtrace::scan_event_from_json);
  }
  auto events = brimtrace::scan_events_from_json(*json);
  check_one_pass_reader(text, events);
  if (events) {
    // Starts as an array, since a default JSON value is null and an empty list would be written as
    // null.
    brimtrace::ordered_json array = brimtrace::ordered_json::array();
    for (const auto& event : *events) array.push_back(brimtrace::to_json(event));
    check_round_trip(*events, array, brimtrace::scan_events_from_json);
  }
  return 0;
}
