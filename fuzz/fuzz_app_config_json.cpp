// Reads config.json the way start-up does and writes it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/json_forms.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = brimtrace::parse_json_strict(text);
  // Refused input is no finding: text that is not strict JSON stops here, and only a config the
  // reader accepts has to survive being written and reread.
  if (!json) return 0;
  if (auto config = brimtrace::app_config_from_json(*json)) {
    check_round_trip(*config, brimtrace::to_json(*config), brimtrace::app_config_from_json);
  }
  return 0;
}
