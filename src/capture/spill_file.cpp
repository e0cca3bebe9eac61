#include "capture/spill_file.h"

#include <filesystem>

#include "base/descriptors.h"
#include "base/files.h"

namespace brimtrace {

namespace {

constexpr std::string_view kSpillName = "the temporary job file";

}  // namespace

Result<void> SpillFile::append(std::string_view bytes) {
  if (!fd_) fd_ = TRY(open_temporary_file(std::filesystem::temp_directory_path()));
  TRY(write_all(fd_.get(), bytes, kSpillName));
  return {};
}

Result<int> SpillFile::rewound() {
  TRY(rewind_file(fd_.get(), kSpillName));
  return fd_.get();
}

}  // namespace brimtrace
