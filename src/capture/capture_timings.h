#pragma once

#include <chrono>

namespace brimtrace {

// Every wait of capture in one value. The defaults are what the program runs with; tests hand in
// shorter ones so that they do not sit through real seconds.
struct CaptureTimings {
  // RAW: a job ends once its client has been silent this long after its first byte.
  std::chrono::milliseconds job_silence{750};
  // RAW: pause after a failed accept (out of descriptors, say) before the next one.
  std::chrono::milliseconds accept_retry{500};
  // Spool: a file is taken only once it has been unchanged this long.
  std::chrono::milliseconds settle{500};
  // Spool: pause after each pass over a folder.
  std::chrono::milliseconds pass_interval{350};
  // Spool: pause after a folder could not be listed.
  std::chrono::milliseconds listing_retry{1000};
  // Forwarding: how long opening the connection to the printer may take.
  std::chrono::milliseconds connect{3000};
  // Stop: how long open RAW jobs may go on before they are cut off.
  std::chrono::milliseconds stop_grace{5000};
};

}  // namespace brimtrace
