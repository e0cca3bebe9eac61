#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

UniqueFd open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

}  // namespace

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd = open_retry(path.c_str(), O_RDONLY);
  if (!fd) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  std::string content;
  if (st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Result<void> replace_file(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  {
    UniqueFd fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return std::unexpected(system_error(errno));
    if (auto written = write_all(fd.get(), content); !written) return written;
    if (::fsync(fd.get()) != 0) return std::unexpected(system_error(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(system_error(errno));
  // Make the rename itself durable; a failure here leaves a complete file either way.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (UniqueFd dir_fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY)) ::fsync(dir_fd.get());
  return {};
}

Result<void> make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  return {};
}

}  // namespace brimtrace
