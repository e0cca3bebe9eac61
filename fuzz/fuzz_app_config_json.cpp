// Reads config.json the way start-up does and writes it back; what is read must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/json_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = brimtrace::parse_json_strict(text);
  if (!json) return 0;
  auto config = brimtrace::app_config_from_json(*json);
  if (!config) return 0;
  const auto written = brimtrace::to_json(*config);
  (void)brimtrace::compact(written);
  auto reread = brimtrace::parse_json_strict(brimtrace::pretty(written));
  if (!reread) __builtin_trap();
  auto again = brimtrace::app_config_from_json(*reread);
  if (!again || *again != *config) __builtin_trap();
  return 0;
}
