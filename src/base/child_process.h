#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimtrace {

// How a child's standard output or error is connected.
enum class ChildStream { Capture, Inherit, Discard };

struct ChildOptions {
  // Bytes written to the child's standard input, which is then closed. Absent: standard input
  // is /dev/null.
  std::optional<std::string_view> input{};
  // Alternatively, the rest of this open file (from its current offset) is fed, in chunks, so
  // that a large input is never held in memory. Used when `input` is absent.
  int input_file = -1;
  ChildStream out = ChildStream::Capture;
  ChildStream err = ChildStream::Capture;
  // Bounds, so that no child can hold its caller for ever; zero means none. The child is killed
  // once it has run `time_limit` in all, or when no byte has moved to or from it for
  // `no_progress_limit`.
  std::chrono::milliseconds time_limit{0};
  std::chrono::milliseconds no_progress_limit{0};
  // Readable (an eventfd or pipe): the child is killed at once, as when its caller stops.
  int cancel_fd = -1;
  // "NAME=value" entries that replace (or add to) the inherited environment for this child.
  std::span<const std::string_view> environment{};
};

struct ChildResult {
  bool exited = false;  // ended by exit() rather than by a signal
  int status = -1;      // exit status when `exited`
  std::string out;      // captured standard output (empty unless captured)
  std::string err;      // captured standard error (empty unless captured)
  // Only a normal exit with status 0 counts as success.
  bool success() const { return exited && status == 0; }
};

struct ChildFailure {
  enum class Kind {
    NotFound,     // the program is not on the search path
    StartFailed,  // found but could not be started
    // Standard input could not be written: the child is killed. A child that closed its input
    // early and then failed is reported by its own exit status instead (its message says why);
    // one that exited with status 0 without taking the whole input lands here.
    InputFailed,
    WaitFailed,  // waiting for the child failed
    TimedOut,    // killed after a time bound (time limit or no progress)
    Cancelled,   // killed because `cancel_fd` became readable
  };
  Kind kind;
  Error error;  // the system's text; `kind` says which step failed

  // The failure named with its step and program: "start lpstat" wrapping
  // "No such file or directory".
  Error described(std::string_view program) const;
};

// Runs `program` found on PATH with `args` as separate arguments (never through a shell), the
// environment inherited apart from `options.environment`. Feeds the input while reading output and
// error, so no pipe can fill up and stall either side. Returns once the child has ended; the child
// never outlives the call (on any failure it is killed with SIGKILL and reaped).
std::expected<ChildResult, ChildFailure> run_child(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const ChildOptions& options = {});

// Replaces this process by `program` (a path, not looked up on PATH) with `arguments`, argv[0]
// included, keeping the environment. Returns only when that failed: "start <program>" wrapping
// the system's text.
Error replace_process(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace brimtrace
