/*
 * Reads and replaces whole files over POSIX calls, and checks or repairs UTF-8 in raw bytes.
 * Opening, reading and writing start again when a signal interrupts them, and file failures come
 * back as results carrying the system's text. Replacing a file relies on its order: write, flush,
 * close, rename, then flush the directory.
 */
#include "lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/unique_fd.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// A failed open leaves errno for the caller to read at once. O_CLOEXEC keeps the descriptor out of
// programs started later.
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
    // After a short write, say 4 of 10 bytes, the loop goes on with the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd = open_retry(path.c_str(), O_RDONLY);
  if (!fd) return std::unexpected(system_error(errno));
  struct stat st {};
  // A directory opens read-only without error, so it is turned away here.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  std::string content;
  // The size is only a hint: the loop below reads to the end even when it is 0 or the file grows.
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
  // a/jobs.json goes through a/jobs.tmp: the same directory, so the rename stays within one file
  // system. Targets that differ only in extension share this name.
  tmp.replace_extension("tmp");
  {
    UniqueFd fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return std::unexpected(system_error(errno));
    if (auto written = write_all(fd.get(), content); !written) return written;
    // Flushed before the rename, or a crash could leave the target's name on incomplete content.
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

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The right shape is not enough: E0 80 80 decodes to 0, an overlong form, and ED A0 80 to
    // U+D800, a surrogate.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Follows the "maximal subpart" rule: an invalid sequence is replaced by one U+FFFD for its
    // longest valid prefix, or for the single offending byte.
    size_t len = 0;
    // Bounds for the second byte, narrowed below so that overlong forms, surrogates and values
    // past U+10FFFF already fail there.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // E2 82 41 stops at k = 2: one U+FFFD stands for the first two bytes, and the 41 is then read
    // afresh as "A".
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      unsigned char l = (k == 1) ? lo : 0x80;
      unsigned char h = (k == 1) ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace brimtrace
