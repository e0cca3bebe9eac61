#include "printers/capture_ppd.h"

#include <string>

#include "base/files.h"
#include "base/text.h"
#include "printers/printer_records.h"

namespace brimtrace {

namespace {

// Drops every earlier capture line, so repairing an installation never doubles them, and turns
// CR LF line ends into LF.
std::string without_capture_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kCapturePpdLines.size());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("brimtrace-capture") != std::string_view::npos) continue;
    out.append(line);
    out.push_back('\n');
  }
  if (out.empty()) out.push_back('\n');
  return out;
}

}  // namespace

Result<std::string> capture_ppd_text(std::string_view queue, const SystemPaths& paths) {
  const std::string not_found = "CUPS PPD for '" + std::string(queue) +
                                "' was not found; BrimTrace needs the installed printer "
                                "definition to preserve browser print capabilities";
  // A name CUPS would never accept (a slash, "..") must not pick a file outside the PPD folder.
  if (!is_cups_queue_name(queue)) return fail(not_found);
  const std::filesystem::path source = paths.cups_ppd_dir / (std::string(queue) + ".ppd");
  if (auto found = file_status(source); !found) return fail(not_found, found.error());

  const std::string read_context = "read target printer PPD " + path_text(source);
  const std::string bytes = TRY_CONTEXT(read_file(source), read_context);
  if (!is_valid_utf8(bytes)) return fail(read_context, Error("stream did not contain valid UTF-8"));

  std::string text = without_capture_lines(bytes);
  const size_t end_comment = text.rfind("*% End");
  text.insert(end_comment == std::string::npos ? text.size() : end_comment, kCapturePpdLines);
  return text;
}

Result<ScratchFile> build_brimtrace_ppd(std::string_view queue, const SystemPaths& paths) {
  const std::string text = TRY(capture_ppd_text(queue, paths));

  return TRY_CONTEXT(ScratchFile::create("brimtrace-", ".ppd", text),
                     "write BrimTrace derived PPD");
}

}  // namespace brimtrace
