#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/call_failed.h"
#include "base/log.h"
#include "base/text.h"

namespace brimtrace {

namespace fs = std::filesystem;

Result<UniqueFd> open_file(const fs::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    return call_failed("open", path_text(path), err);
  }
  return UniqueFd(fd);
}

namespace {

// Reads to the end of `fd` onto what `content` holds.
Result<void> append_all(int fd, std::string_view name, std::string& content) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return call_failed("read", name, errno);
    }
    if (n == 0) return {};
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> read_all(int fd, std::string_view name) {
  std::string content;
  TRY(append_all(fd, name, content));
  return content;
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY));
  const std::string name = path_text(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return call_failed("stat", name, errno);
  if (S_ISDIR(st.st_mode)) return call_failed("read", name, EISDIR);
  // Room for the whole file at once: a large file read by doubling is copied about twice over.
  std::string content;
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<size_t>(st.st_size) + 1);
  TRY(append_all(fd.get(), name, content));
  return content;
}

Result<void> write_all(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return call_failed("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> set_non_blocking(int fd, std::string_view name, bool non_blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  const int wanted = non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (flags < 0 || ::fcntl(fd, F_SETFL, wanted) != 0) {
    return call_failed(non_blocking ? "make non-blocking" : "make blocking", name, errno);
  }
  return {};
}

Result<UniqueFd> create_unique_file(std::string& name_template) {
  // mkostemp fills in the template even when it fails; the error names the one asked for.
  const std::string asked = utf8_lossy(name_template);
  UniqueFd fd(::mkostemp(name_template.data(), O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return call_failed("create", asked, err);
  }
  return fd;
}

Result<void> sync_file(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return call_failed("flush", name, errno);
  return {};
}

Result<void> sync_directory(const fs::path& path) {
  UniqueFd fd = TRY(open_file(path, O_RDONLY | O_DIRECTORY));
  return sync_file(fd.get(), path_text(path));
}

Result<void> close_file(UniqueFd fd, std::string_view name) {
  // The descriptor is gone after close whatever it answers, so it is never closed twice.
  if (::close(fd.release()) != 0) return call_failed("close", name, errno);
  return {};
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return call_failed("rename", path_text(from) + " to " + path_text(to), err);
  }
  return {};
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return call_failed("delete", path_text(path), err);
  }
  return {};
}

Result<struct stat> file_status(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return call_failed("stat", path_text(path), err);
  }
  return st;
}

Result<fs::path> read_link(const fs::path& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      const int err = errno;
      return call_failed("read link", path_text(path), err);
    }
    // A target that fills the buffer may have been cut short: try again with more room.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return fs::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

Result<bool> try_lock_exclusive(int fd, std::string_view name) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return call_failed("lock", name, errno);
  }
  return true;
}

Result<void> replace_file(const fs::path& path, std::string_view content, mode_t mode) {
  return replace_file_with(
      path, [content](int fd, std::string_view name) { return write_all(fd, content, name); },
      mode);
}

Result<void> replace_file_with(const fs::path& path, const FileWriter& write, mode_t mode) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  const std::string tmp_name = path_text(tmp);
  {
    UniqueFd fd = TRY(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
    // O_CREAT's mode applies only to a new file, and only as the umask lets it.
    TRY(set_mode(fd.get(), tmp_name, mode));
    TRY(write(fd.get(), tmp_name));
    TRY(sync_file(fd.get(), tmp_name));
  }
  TRY(rename_file(tmp, path));
  // Make the rename itself durable. A failure here leaves a complete file either way, and the
  // next write flushes the folder again, so it is not worth failing the write for.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (auto synced = sync_directory(dir); !synced) {
    log_warning("replaced file may not survive a crash", synced.error());
  }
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
    return call_failed("change mode of", path_text(path), err);
  }
  return {};
}

Result<void> set_mode(int fd, std::string_view name, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return call_failed("change mode of", name, errno);
  return {};
}

}  // namespace brimtrace
