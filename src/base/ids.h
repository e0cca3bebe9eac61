#pragma once

#include <chrono>
#include <string>

namespace brimtrace {

// A random version-4 UUID, 36 lower-case characters in the 8-4-4-4-12 form.
std::string new_uuid();

// RFC 3339 in UTC with the offset written "+00:00" and a fraction of 0, 3, 6 or 9 digits,
// whichever is the shortest exact form of the sub-second remainder.
std::string rfc3339(std::chrono::system_clock::time_point time);
std::string rfc3339_now();

// Compact UTC form with milliseconds for file names: 20250102T030405.678Z.
std::string compact_timestamp(std::chrono::system_clock::time_point time);

}  // namespace brimtrace
