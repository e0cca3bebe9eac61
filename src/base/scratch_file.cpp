#include "base/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/ids.h"
#include "base/unique_fd.h"

namespace brimtrace {

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? std::filesystem::path(tmpdir)
                                                : std::filesystem::path("/tmp");
}

Result<ScratchFile> ScratchFile::create(std::string_view prefix, std::string_view suffix,
                                        std::string_view content) {
  ScratchFile file(system_temp_dir() / (std::string(prefix) + new_uuid() + std::string(suffix)));
  UniqueFd fd(
      ::open(file.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    file.path_.clear();  // not ours: nothing to delete
    return std::unexpected(system_error(err));
  }
  while (!content.empty()) {
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));  // `file` deletes the short copy
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  if (::close(fd.release()) != 0) return std::unexpected(system_error(errno));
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
  ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace brimtrace
