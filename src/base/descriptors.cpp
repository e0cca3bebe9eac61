/*
 * Turns system calls on descriptors into Results, so a failure arrives as a described error and
 * not a bare errno. On failure errno is saved in a local before any message text is built, since
 * that work may change it, and then goes to call_failed with a verb and the caller's name for the
 * object. The last three functions work as a set on one eventfd counter: create it, raise it,
 * empty it.
 */
#include "base/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/call_failed.h"
#include "base/text.h"

namespace brimtrace {

namespace {

// Returns the raw descriptor, with errno still set on failure for the caller to read. No mode is
// passed, so `flags` must not ask for a file to be created.
int open_at_retrying(int folder, const char* entry, int flags) {
  int fd;
  do {
    fd = ::openat(folder, entry, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<UniqueFd> open_at(int folder, const char* entry, int flags, std::string_view name) {
  UniqueFd fd(open_at_retrying(folder, entry, flags));
  if (!fd) {
    const int err = errno;
    return call_failed("open", name, err);
  }
  return fd;
}

Result<std::optional<UniqueFd>> open_at_unless_link(int folder, const char* entry, int flags,
                                                    std::string_view name) {
  UniqueFd fd(open_at_retrying(folder, entry, flags | O_NOFOLLOW));
  if (!fd) {
    const int err = errno;
    // With O_NOFOLLOW, openat answers ELOOP when the last component is a link; here that is an
    // outcome, not an error.
    if (err == ELOOP) return std::nullopt;
    return call_failed("open", name, err);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

Result<UniqueFd> open_temporary_file(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    return call_failed("open a temporary file in", path_text(folder), err);
  }
  return fd;
}

Result<std::vector<std::string>> list_folder_names(int folder, std::string_view name) {
  // The stream gets its own descriptor so that the folder's stays usable after closedir.
  UniqueFd stream_fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!stream_fd) {
    const int err = errno;
    return call_failed("duplicate descriptor of", name, err);
  }
  DIR* stream = ::fdopendir(stream_fd.get());
  // A failed fdopendir has not taken the descriptor, so stream_fd still closes the duplicate on
  // this return.
  if (stream == nullptr) {
    const int err = errno;
    return call_failed("list folder", name, err);
  }
  stream_fd.release();  // closedir closes it now
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only an errno cleared before the call tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int err = errno;
      if (err != 0) return call_failed("list folder", name, err);
      return names;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
}

Result<void> rename_at(int from_folder, const char* from, int to_folder, const char* to,
                       std::string_view from_name, std::string_view to_name) {
  if (::renameat(from_folder, from, to_folder, to) != 0) {
    const int err = errno;
    return call_failed("move", std::string(from_name) + " to " + std::string(to_name), err);
  }
  return {};
}

Result<size_t> read_some(int fd, std::span<char> into, std::string_view name) {
  for (;;) {
    const ssize_t got = ::read(fd, into.data(), into.size());
    // May be fewer bytes than asked for; an empty `into` also gives 0, which looks like the end.
    if (got >= 0) return static_cast<size_t>(got);
    const int err = errno;
    if (err == EINTR) continue;
    return call_failed("read", name, err);
  }
}

// pread leaves the file position where it was, so this does not disturb read_some on the same
// descriptor.
Result<size_t> read_at(int fd, std::span<char> into, off_t offset, std::string_view name) {
  for (;;) {
    const ssize_t got = ::pread(fd, into.data(), into.size(), offset);
    if (got >= 0) return static_cast<size_t>(got);
    const int err = errno;
    if (err == EINTR) continue;
    return call_failed("read", name, err);
  }
}

Result<void> rewind_file(int fd, std::string_view name) {
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    return call_failed("rewind", name, err);
  }
  return {};
}

Result<UniqueFd> make_event_fd(std::string_view name) {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) {
    const int err = errno;
    return call_failed("create", name, err);
  }
  return fd;
}

Result<void> raise_event_fd(int fd, std::string_view name) {
  const uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return {};
    const int err = errno;
    if (err == EINTR) continue;
    return call_failed("write", name, err);
  }
}

Result<void> drain_event_fd(int fd, std::string_view name) {
  uint64_t count = 0;
  for (;;) {
    // One read takes the whole count: after three raises it yields 3 and leaves zero, and a
    // further read fails with EAGAIN.
    if (::read(fd, &count, sizeof count) >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {};
    return call_failed("read", name, err);
  }
}

}  // namespace brimtrace
