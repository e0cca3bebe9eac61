#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/scratch_file.h"
#include "model/system_paths.h"

namespace brimtrace {

// The two lines that make CUPS run the capture pre-filter on PDF jobs before the driver.
inline constexpr std::string_view kCapturePpdLines =
    "*% BrimTrace original-document capture before printer rendering\n"
    "*cupsPreFilter: \"application/pdf 0 brimtrace-capture\"\n";

// The capture queue's PPD text: the installed PPD of physical queue `queue` (already trimmed)
// with the capture lines before its last "*% End" comment.
Result<std::string> capture_ppd_text(std::string_view queue, const SystemPaths& paths);

// The capture queue's PPD: the installed PPD of physical queue `queue` (already trimmed) with
// the capture lines before its last "*% End" comment, written to "brimtrace-{uuid}.ppd" in the
// temporary folder. The file goes away with the returned object.
Result<ScratchFile> build_brimtrace_ppd(std::string_view queue, const SystemPaths& paths);

}  // namespace brimtrace
