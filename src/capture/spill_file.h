#pragma once

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// An unnamed temporary file holding every byte of a job for lp, which is fed afterwards: a job
// for a CUPS queue must reach it whole even when it is larger than what is kept in memory.
class SpillFile {
 public:
  // Opened at the first byte; a failure is the job's forward error.
  Result<void> append(std::string_view bytes);
  // The file from its start, for lp.
  Result<int> rewound();

 private:
  UniqueFd fd_;
};

}  // namespace brimtrace
