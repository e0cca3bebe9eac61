#pragma once

#include <string_view>

namespace brimtrace {

// Installed name of the capture pre-filter in the CUPS filter directory.
inline constexpr const char* kPrefilterName = "brimtrace-capture";

// The full text of the capture pre-filter, written out unchanged when the capture printer is
// installed.
std::string_view prefilter_text();

}  // namespace brimtrace
