#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// Callers read errno before anything that could allocate (and so change it) runs.
std::unexpected<Error> failed(std::string_view operation, std::string_view name, int err) {
  std::string what(operation);
  what += ' ';
  what += name;
  return std::unexpected(system_error(std::move(what), err));
}

}  // namespace

Result<UniqueFd> open_file(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return failed("open", path_text(path), err);
  }
  return UniqueFd(fd);
}

Result<std::string> read_all(int fd, std::string_view name) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read", name, errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY));
  const std::string name = path_text(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("stat", name, errno);
  if (S_ISDIR(st.st_mode)) return failed("read", name, EISDIR);
  return read_all(fd.get(), name);
}

Result<void> write_all(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> set_non_blocking(int fd, std::string_view name, bool non_blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (flags < 0 || ::fcntl(fd, F_SETFL, wanted) != 0) {
    return failed(non_blocking ? "make non-blocking" : "make blocking", name, errno);
  }
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  const std::string tmp_name = path_text(tmp);
  {
    UniqueFd fd = TRY(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
    // O_CREAT's mode applies only to a new file, and only as the umask lets it.
    if (::fchmod(fd.get(), mode) != 0) return failed("change mode of", tmp_name, errno);
    TRY(write_all(fd.get(), content, tmp_name));
    if (::fsync(fd.get()) != 0) return failed("flush", tmp_name, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return failed("rename", tmp_name + " to " + path_text(path), err);
  }
  // Make the rename itself durable. A failure here leaves a complete file either way, and the
  // next write flushes the folder again, so it is not worth failing the write for.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (auto dir_fd = open_file(dir, O_RDONLY | O_DIRECTORY); dir_fd) ::fsync(dir_fd->get());
  return {};
}

Result<void> make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("create directory " + path_text(path), Error(ec.message()));
  return {};
}

Result<void> set_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    const int err = errno;
    return failed("change mode of", path_text(path), err);
  }
  return {};
}

}  // namespace brimtrace
