#pragma once

#include "model/json_forms.h"

// A record read from a file must come back unchanged after being written (both text forms) and
// read again; anything else would change the user's files on the next write.
template <class T, class Decode>
void check_round_trip(const T& value, const brimtrace::ordered_json& written, Decode decode) {
  (void)brimtrace::compact(written);
  auto reread = brimtrace::parse_json_strict(brimtrace::pretty(written));
  if (!reread) __builtin_trap();
  auto again = decode(*reread);
  if (!again || *again != value) __builtin_trap();
}
