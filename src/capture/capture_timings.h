#pragma once

#include <chrono>
#include <cstddef>

namespace brimtrace {

// Every wait and bound of capture in one value. The defaults are what the program runs with; tests
// hand in shorter ones so that they do not sit through real seconds.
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
  // Forwarding: a printer that takes no byte for this long fails the job ("forward stalled").
  std::chrono::milliseconds forward_stall{120000};
  // Forwarding to CUPS: lp is killed once no byte has moved to or from it for this long.
  std::chrono::milliseconds lp_no_progress{120000};
  // Stop: how long open jobs (RAW connections, a file being forwarded, lp) may go on before
  // their sockets are shut down and their child programs killed.
  std::chrono::milliseconds stop_grace{5000};
  // RAW: a connection silent this long, before its first job or after its last, is closed.
  std::chrono::milliseconds idle_connection{300000};
  // Reading a job's pictures (graphics, boxes, PDF pages) for barcodes: work allowed per job,
  // after the job has been forwarded; the job then shows what was found and a note.
  std::chrono::milliseconds picture_budget{2000};
  // RAW: connections served at once; further clients wait in the listen backlog.
  size_t max_connections = 256;
  // Memory: what one job keeps for reading its barcodes, and what all jobs keep together.
  size_t job_keep_limit = size_t{256} * 1024 * 1024;
  size_t total_keep_limit = size_t{1024} * 1024 * 1024;
};

}  // namespace brimtrace
