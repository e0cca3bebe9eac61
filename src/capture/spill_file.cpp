#include "capture/spill_file.h"

#include "base/descriptors.h"
#include "base/files.h"
#include "base/scratch_file.h"

namespace brimtrace {

namespace {

constexpr std::string_view kSpillName = "the temporary job file";

}  // namespace

Result<void> SpillFile::append(std::string_view bytes) {
  // The one temporary folder of the program: a TMPDIR that names a missing folder is the job's
  // forward error, not an exception that would end its thread.
  if (!fd_) fd_ = TRY(open_temporary_file(system_temp_dir()));
  TRY(write_all(fd_.get(), bytes, kSpillName));
  return {};
}

Result<int> SpillFile::rewound() {
  TRY(rewind_file(fd_.get(), kSpillName));
  return fd_.get();
}

}  // namespace brimtrace
