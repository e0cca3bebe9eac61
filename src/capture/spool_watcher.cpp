#include "capture/spool_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "capture/forward.h"
#include "capture/process_payload.h"
#include "base/files.h"
#include "base/text.h"
#include "base/ids.h"
#include "base/unique_fd.h"

namespace brimtrace {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPassPause = 350ms;
constexpr auto kListingFailurePause = 1s;
constexpr auto kSettleTime = 500ms;
constexpr auto kStopCheckSlice = 50ms;
constexpr const char* kProcessedFolder = "processed";
constexpr const char* kUnnamedLabel = "spool-job";
constexpr std::string_view kAcceptedExtensions[] = {"zpl", "raw", "prn", "spl", "ps",
                                                    "pdf", "png", "jpg", "jpeg"};

// Sleeps in short slices so that a stop request ends the watcher quickly.
void pause_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stop.load()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0ms) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopCheckSlice));
  }
}

bool has_accepted_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // No dot, or only the leading dot of a hidden name: no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return false;
  std::string lower(extension);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return std::ranges::find(kAcceptedExtensions, lower) != std::end(kAcceptedExtensions);
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// What a file looked like when it was handled: unchanged while all of these stay the same.
struct FileVersion {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;

  explicit FileVersion(const struct stat& st)
      : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim) {}
  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct Listing {
  UniqueFd folder;
  std::vector<std::string> names;
};

Result<Listing> list_folder(const fs::path& path) {
  Listing listing;
  listing.folder = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.folder) return std::unexpected(system_error(errno));
  // The stream gets its own descriptor so that the folder's stays usable after closedir.
  int stream_fd = ::fcntl(listing.folder.get(), F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return std::unexpected(system_error(errno));
  DIR* stream = ::fdopendir(stream_fd);
  if (stream == nullptr) {
    int err = errno;
    ::close(stream_fd);
    return std::unexpected(system_error(err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  return listing;
}

Result<std::string> read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

std::string processed_name(std::string_view label) {
  std::string safe(label);
  std::ranges::replace(safe, '/', '_');
  std::ranges::replace(safe, '\\', '_');
  return compact_timestamp(std::chrono::system_clock::now()) + "-" + new_uuid() + "-" + safe;
}

class SpoolWatcher {
 public:
  SpoolWatcher(AppConfig settings, SharedState state, EventSink& events, std::string source,
               bool capture_spool)
      : settings_(std::move(settings)),
        state_(std::move(state)),
        events_(events),
        source_(std::move(source)),
        capture_spool_(capture_spool) {}

  void pass(const Listing& listing, const std::atomic<bool>& stop) {
    for (const std::string& name : listing.names) {
      if (stop.load()) break;
      handle(listing.folder.get(), name);
    }
    // Forget files that have left the folder, so that the memory stays as small as the folder.
    std::erase_if(unmovable_, [&](const auto& entry) {
      return std::ranges::find(listing.names, entry.first) == listing.names.end();
    });
  }

 private:
  void handle(int folder, const std::string& name) {
    if (!has_accepted_extension(name)) return;
    // The capture spool is writable by everyone: a link planted there is never followed.
    const int follow = capture_spool_ ? AT_SYMLINK_NOFOLLOW : 0;
    struct stat st {};
    struct stat own {};
    if (::fstatat(folder, name.c_str(), &st, follow) != 0) return;
    // Only regular files: a FIFO or device with a print extension must neither block nor be read.
    if (!S_ISREG(st.st_mode)) return;
    if (::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return;
    auto modified = modified_at(own);
    auto now = std::chrono::system_clock::now();
    if (modified > now || now - modified < kSettleTime) return;

    auto remembered = unmovable_.find(name);
    if (remembered != unmovable_.end()) {
      if (remembered->second == FileVersion(st)) return;
      unmovable_.erase(remembered);
    }

    std::string label = is_valid_utf8(name) ? name : kUnnamedLabel;
    UniqueFd file(::openat(folder, name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                               (capture_spool_ ? O_NOFOLLOW : 0)));
    Result<std::string> bytes = std::unexpected(system_error(errno));
    struct stat opened = st;
    if (file) {
      // Checked again on what was opened: the entry may have been swapped since it was looked at.
      if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
      bytes = read_all(file.get());
    } else if (capture_spool_ && errno == ELOOP) {
      return;  // replaced by a link meanwhile
    }
    if (!bytes) {
      process_payload(state_, events_, source_, label, {}, false,
                      "spool file read failed: " + bytes.error().message());
      return;
    }

    ForwardOutcome outcome = forward(*bytes);
    process_payload(state_, events_, source_, label, *bytes, outcome.forwarded,
                    std::move(outcome.error));

    if (auto moved = move_to_processed(folder, name, label); !moved) {
      // Handled but still here: handling it again on every pass would print it again and queue
      // its scans again, so it is skipped while it stays as it is, and the user is told once.
      unmovable_.insert_or_assign(name, FileVersion(opened));
      push_failure_job(state_, events_, source_, label,
                       "spool move failed: " + moved.error().message());
    }
  }

  ForwardOutcome forward(std::string_view bytes) const {
    // CUPS prints what reached the capture spool itself; sending it again would print it twice.
    if (capture_spool_) return {true, std::nullopt};
    if (!is_blank(settings_.forwardAddr)) return forward_to_address(settings_.forwardAddr, bytes);
    if (!is_blank(settings_.forwardPrinter)) {
      return forward_to_system_printer(settings_.forwardPrinter, bytes);
    }
    return {false, std::nullopt};
  }

  Result<void> move_to_processed(int folder, const std::string& name, std::string_view label) {
    UniqueFd processed(::openat(folder, kProcessedFolder,
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                    (capture_spool_ ? O_NOFOLLOW : 0)));
    if (!processed) return std::unexpected(system_error(errno));
    std::string target = processed_name(label);
    if (::renameat(folder, name.c_str(), processed.get(), target.c_str()) != 0) {
      return std::unexpected(system_error(errno));
    }
    return {};
  }

  AppConfig settings_;
  SharedState state_;
  EventSink& events_;
  std::string source_;
  bool capture_spool_;
  // Files handled but not moved, by name, with the version that was handled.
  std::map<std::string, FileVersion> unmovable_;
};

}  // namespace

void spool_folder_loop(AppConfig settings, SharedState state, EventSink& events,
                       const std::atomic<bool>& stop, std::optional<fs::path> folder,
                       std::string source, bool capture_spool) {
  const fs::path path = folder ? std::move(*folder) : fs::path(settings.spoolDir);
  // A failure shows later, as failed moves.
  (void)make_directories(path / kProcessedFolder);

  SpoolWatcher watcher(std::move(settings), state, events, std::move(source), capture_spool);
  while (!stop.load()) {
    auto listing = list_folder(path);
    if (!listing) {
      push_failure_job(state, events, kSourceSpoolFolder, path_text(path),
                       "spool read failed: " + listing.error().message());
      pause_unless_stopped(stop, kListingFailurePause);
      continue;
    }
    watcher.pass(*listing, stop);
    pause_unless_stopped(stop, kPassPause);
  }
}

}  // namespace brimtrace
