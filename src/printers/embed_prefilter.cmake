# The capture pre-filter lives in its own Python file, so it can be read, linted and run on its
# own, and is carried in the binary as bytes: the generated source defines prefilter_text().
set(BRIMTRACE_PREFILTER_SOURCE ${CMAKE_CURRENT_LIST_DIR}/brimtrace-capture.py)
set(BRIMTRACE_PREFILTER_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/prefilter_text.cpp)
# Editing the script re-runs the configure step, which regenerates the source.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRIMTRACE_PREFILTER_SOURCE})

file(READ ${BRIMTRACE_PREFILTER_SOURCE} prefilter_hex HEX)
string(LENGTH "${prefilter_hex}" prefilter_hex_length)
math(EXPR prefilter_size "${prefilter_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," prefilter_bytes "${prefilter_hex}")

# file(CONFIGURE) rewrites the file only when its content changes, so no needless rebuilds.
file(CONFIGURE OUTPUT ${BRIMTRACE_PREFILTER_GENERATED} @ONLY CONTENT [[
// Generated from brimtrace-capture.py at configure time; edit that file instead.
#include "printers/prefilter_text.h"

namespace brimtrace {

namespace {
constexpr unsigned char kPrefilterBytes[@prefilter_size@] = {
    @prefilter_bytes@
};
}  // namespace

std::string_view prefilter_text() {
  return {reinterpret_cast<const char*>(kPrefilterBytes), sizeof kPrefilterBytes};
}

}  // namespace brimtrace
]])

target_sources(module_printers PRIVATE ${BRIMTRACE_PREFILTER_GENERATED})
