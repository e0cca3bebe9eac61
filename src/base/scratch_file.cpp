#include "base/scratch_file.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace brimtrace {

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? std::filesystem::path(tmpdir)
                                                : std::filesystem::path("/tmp");
}

Result<ScratchFile> ScratchFile::create(std::string_view prefix, std::string_view suffix,
                                        std::string_view content) {
  const std::filesystem::path path =
      system_temp_dir() / (std::string(prefix) + new_uuid() + std::string(suffix));
  // Created new, never opened through an existing file or link; a failure leaves nothing of
  // ours behind to delete.
  UniqueFd fd = TRY(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  ScratchFile file(path);  // from here on, a failure deletes the short copy
  const std::string name = path_text(path);
  TRY(write_all(fd.get(), content, name));
  TRY(close_file(std::move(fd), name));
  return file;
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchFile::~ScratchFile() { remove(); }

void ScratchFile::remove() {
  if (path_.empty()) return;
  // Nobody waits for this file any more; a leftover in the temporary folder is only untidy.
  if (auto removed = remove_file(path_); !removed) {
    log_warning("scratch file left behind", removed.error());
  }
  path_.clear();
}

}  // namespace brimtrace
