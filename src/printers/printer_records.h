#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/json_forms.h"

namespace brimtrace {

// The CUPS queue of the capture printer and the name users see for it.
inline constexpr const char* kCaptureQueueName = "BrimTrace-Print";
inline constexpr const char* kCaptureDisplayName = "BrimTrace Print";

// One CUPS queue as `lpstat -v` lists it.
struct SystemPrinter {
  std::string name;
  std::string driver;                  // always empty: lpstat does not tell
  std::string port;                    // the device URI exactly as listed
  std::optional<std::string> address;  // RAW TCP endpoint "host:port" of a socket:// device
  bool isVirtual = false;              // the queue is the capture printer itself
};

// Whether the capture printer exists and takes jobs.
struct VirtualPrinterStatus {
  bool installed = false;
  std::string name = kCaptureDisplayName;
  std::string detail;
};

ordered_json to_json(const SystemPrinter& printer);
ordered_json to_json(const VirtualPrinterStatus& status);

// Either spelling of the capture printer, exactly 15 bytes, ASCII letters in any case.
bool is_capture_queue_name(std::string_view name);

// Whether `name` can be a CUPS queue: 1 to 127 bytes, none of them a control character, a
// blank, or one of / \ ? ' " #. Such a name is safe to use inside a file name.
bool is_cups_queue_name(std::string_view name);

}  // namespace brimtrace
