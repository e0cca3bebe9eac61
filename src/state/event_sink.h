#pragma once

#include <string_view>

namespace brimtrace {

// How events leave the core. Each host (the window, the headless stdio host) implements it.
// `emit` may be called from any capture thread at the same time and must not call back into the
// core; `payload_json` is compact JSON.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace brimtrace
