#include "capture/spool_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/descriptors.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "capture/capture_spool.h"
#include "capture/forward.h"
#include "capture/job_error.h"
#include "capture/job_memory.h"
#include "capture/record_job.h"
#include "capture/unexpected_exception.h"
#include "model/system_paths.h"

namespace brimtrace {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnnamedLabel = "spool-job";
// What one name in a folder may take on Linux file systems.
constexpr size_t kMaxNameBytes = 255;
constexpr std::string_view kAcceptedExtensions[] = {"zpl", "raw", "prn", "spl", "ps",
                                                    "pdf", "png", "jpg", "jpeg"};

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

struct Listing {
  UniqueFd folder;
  std::vector<std::string> names;
};

Result<Listing> list_folder(const fs::path& path) {
  // A relative folder would be whatever the working directory makes of it.
  if (!path.is_absolute()) return fail(kRelativeSpoolDirError);
  const std::string text = path_text(path);
  Listing listing;
  listing.folder = TRY(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY, "folder " + text));
  listing.names = TRY(list_folder_names(listing.folder.get(), text));
  return listing;
}

// Reads up to `limit` bytes from the start of the file: what is kept of it.
Result<std::string> read_start(int fd, size_t limit, const std::string& path) {
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const size_t n = TRY(read_at(fd, std::span(bytes).subspan(got), static_cast<off_t>(got), path));
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

// Memory taken from what all jobs may keep, given back when the job has been recorded.
class MemoryGrant {
 public:
  MemoryGrant(JobMemory& memory, size_t wanted) : memory_(memory), size_(memory.take(wanted)) {}
  ~MemoryGrant() { memory_.give_back(size_); }
  MemoryGrant(const MemoryGrant&) = delete;
  MemoryGrant& operator=(const MemoryGrant&) = delete;
  size_t size() const { return size_; }

 private:
  JobMemory& memory_;
  size_t size_;
};

// `name` cut to at most `limit` bytes in the part before its extension, never inside a UTF-8
// character, so that the extension still says what the file holds.
std::string shortened_name(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  const size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  if (extension.size() >= limit) extension.clear();
  size_t keep = limit - extension.size();
  // name[keep] is the first byte dropped: while it continues a character, drop that one whole.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + extension;
}

std::string processed_name(std::string_view label) {
  std::string safe(label);
  std::ranges::replace(safe, '/', '_');
  std::ranges::replace(safe, '\\', '_');
  std::string prefix = compact_timestamp(std::chrono::system_clock::now()) + "-" + new_uuid() + "-";
  // A long original name would not fit behind the prefix, and the move would fail.
  return prefix + shortened_name(safe, kMaxNameBytes - prefix.size());
}

class SpoolWatcher {
 public:
  SpoolWatcher(AppConfig settings, SharedState state, EventSink& events, fs::path folder,
               std::string source, SpoolFolderKind kind, const CaptureTimings& timings,
               const StopSignal& stop, JobMemory& memory, ReadingPool* reading,
               const SpoolUpkeepLimits& upkeep, std::shared_ptr<HandledFiles> handled)
      : stop_(stop),
        memory_(memory),
        reading_(reading),
        settings_(std::move(settings)),
        state_(std::move(state)),
        events_(events),
        folder_(std::move(folder)),
        source_(std::move(source)),
        capture_spool_(kind == SpoolFolderKind::CaptureSpool),
        timings_(timings),
        upkeep_(upkeep),
        handled_(std::move(handled)),
        folder_key_(path_text(folder_)) {}

  void pass(const Listing& listing, const StopSignal& stop) {
    present_.clear();
    if (capture_spool_) check_processed(listing.folder.get());
    for (const std::string& name : listing.names) {
      if (stop.requested()) break;
      try {
        handle(listing.folder.get(), name);
      } catch (...) {
        // Out of memory, say: this file becomes a failure record; the watcher goes on.
        const std::string label = is_valid_utf8(name) ? name : kUnnamedLabel;
        report_capture_thread_failure("handling spool file " + path_text(folder_ / name), state_,
                                      events_, source_, label, std::current_exception());
        remember_handled(listing.folder.get(), name);
      }
    }
    // Forget files that have left the folder, so that the memory stays as small as the folder.
    auto gone = [&](const auto& entry) {
      return std::ranges::find(listing.names, entry.first) == listing.names.end();
    };
    std::erase_if(unreadable_, gone);
    if (stop.requested()) return;
    // Only after a whole pass: a file not looked at is not gone.
    handled_->keep_only(folder_key_, present_);
    if (capture_spool_) tidy_when_due(listing);
  }

 private:
  void handle(int folder, const std::string& name) {
    if (!has_accepted_extension(name)) return;
    // Links are never followed: one in the capture spool may be planted by anyone, and one in the
    // configured folder would print (and move away) whatever file it points to.
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Only regular files: a FIFO or device with a print extension must neither block nor be read.
    if (!S_ISREG(st.st_mode)) return;
    present_.push_back(FileIdentity::of(st));
    auto modified = modified_at(st);
    auto now = std::chrono::system_clock::now();
    if (modified > now || now - modified < timings_.settle) return;

    if (handled_->contains(folder_key_, FileIdentity::of(st))) return;

    std::string label = is_valid_utf8(name) ? name : kUnnamedLabel;
    const std::string file_text = path_text(folder_ / name);
    auto opening =
        open_at_unless_link(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, file_text);
    if (!opening) {
      record_read_failure(name, FileIdentity::of(st), label, file_text, std::move(opening).error());
      return;
    }
    if (!*opening) return;  // replaced by a link meanwhile
    const UniqueFd file = std::move(**opening);
    // Checked again on what was opened: the entry may have been swapped since it was looked at.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    if (capture_spool_ && !capture_file_trusted(opened)) return;
    // A large file is kept only in part and forwarded from disk, never read whole.
    const uint64_t size = static_cast<uint64_t>(opened.st_size);
    MemoryGrant kept(memory_,
                     static_cast<size_t>(std::min<uint64_t>(size, timings_.job_keep_limit)));
    auto bytes = read_start(file.get(), kept.size(), file_text);
    if (!bytes) {
      record_read_failure(name, FileIdentity::of(opened), label, file_text, bytes.error());
      return;
    }
    unreadable_.erase(name);
    const bool truncated = bytes->size() < size;

    ForwardOutcome outcome = truncated ? forward_file(file.get(), file_text) : forward(*bytes);
    if (outcome.failure) log_warning("spool job " + file_text, *outcome.failure);
    if (truncated) {
      outcome.error =
          joined_job_error(outcome.error, job_cut_error(timings_.job_keep_limit, bytes->size()));
    }
    // Known to stay: remembered before it is recorded, so that no crash in between queues it
    // again after a restart.
    if (processed_problem_) handled_->remember(folder_key_, FileIdentity::of(opened));
    // Reading its pictures never holds up the next file.
    if (reading_ != nullptr) {
      const uint64_t byte_count = std::max<uint64_t>(size, bytes->size());
      reading_->record(source_, label, JobBytes::of(std::move(*bytes)), outcome.forwarded,
                       std::move(outcome.error), byte_count);
    } else {
      record_job(state_, events_, source_, label, *bytes, outcome.forwarded,
                 std::move(outcome.error), std::max<uint64_t>(size, bytes->size()),
                 capture_picture_options(timings_, stop_.token()));
    }

    if (processed_problem_) {
      // Said once for the folder.
      log_debug("spool job " + file_text + " stays: " + *processed_problem_);
    } else if (auto moved = move_to_processed(folder, name, label); moved) {
      processed_bytes_ += size;
    } else {
      // Handled but still here: handling it again on every pass would print it again and queue
      // its scans again, so it is skipped while it stays as it is (after a restart too), and the
      // user is told once.
      handled_->remember(folder_key_, FileIdentity::of(opened));
      Error failure("spool move failed", moved.error());
      log_warning("spool job " + file_text, failure);
      push_failure_job(state_, events_, source_, label, job_error_text(failure));
    }
  }

  // Tidies the capture spool on the first pass, then every interval, and sooner once what was
  // moved into "processed" may have taken it past its size limit.
  void tidy_when_due(const Listing& listing) {
    const auto now = std::chrono::steady_clock::now();
    if (next_upkeep_ && now < *next_upkeep_ && processed_bytes_ <= upkeep_.processed_bytes) return;
    const std::string name = path_text(folder_);
    const UpkeepReport report = tidy_spool(listing.folder.get(), name, listing.names, upkeep_,
                                           std::chrono::system_clock::now());
    log_upkeep(name, report);
    processed_bytes_ = report.processed_left_bytes;
    next_upkeep_ = now + upkeep_.interval;
  }

  // Whether the capture spool's "processed" can take handled files: made when it is missing and
  // the spool is this account's; said once when it cannot (another account made it, or it is no
  // folder), and once when it can again.
  void check_processed(int spool) {
    const std::string processed_text = path_text(folder_ / kProcessedFolder);
    std::optional<std::string> problem;
    struct stat st {};
    struct stat spool_status {};
    if (::fstatat(spool, kProcessedFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        problem = processed_text + " is not a folder";
      } else if (st.st_uid != ::geteuid()) {
        problem = processed_text + " belongs to another account, " + account_text(st.st_uid);
      }
    } else if (errno != ENOENT) {
      problem = system_error("look at " + processed_text, errno).chain();
    } else if (::fstat(spool, &spool_status) != 0) {
      problem = system_error("look at " + path_text(folder_), errno).chain();
    } else if (spool_status.st_uid != ::geteuid()) {
      problem = processed_text + " is missing, and the spool belongs to another account, " +
                account_text(spool_status.st_uid);
    } else if (auto made = make_processed_like_spool(spool, spool_status, processed_text); !made) {
      problem = made.error().chain();
    }
    if (problem == processed_problem_) return;
    if (problem) {
      Error failure("spool move failed", Error(*problem));
      log_warning("handled files stay in the capture spool", failure);
      push_failure_job(state_, events_, source_, processed_text, job_error_text(failure));
    } else {
      log_info("handled files go to " + processed_text + " again");
    }
    processed_problem_ = std::move(problem);
  }

  // A file that failed is not tried again while it stays as it is.
  void remember_handled(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      handled_->remember(folder_key_, FileIdentity::of(st));
    }
  }

  // A file that cannot be read stays where it is and becomes a job without bytes. It is tried
  // again on every pass, but reported again only once it has changed: otherwise one stuck file
  // would push every real job out of the recent-jobs list.
  void record_read_failure(const std::string& name, const FileIdentity& version,
                           const std::string& label, const std::string& file_text, Error cause) {
    Error failure("spool file read failed", std::move(cause));
    auto reported = unreadable_.find(name);
    if (reported != unreadable_.end() && reported->second == version) {
      log(LogLevel::Debug, "spool job " + file_text + ", still", failure);
      return;
    }
    unreadable_.insert_or_assign(name, version);
    log_warning("spool job " + file_text, failure);
    record_job(state_, events_, source_, label, {}, false, job_error_text(failure));
  }

  ForwardLimits limits() const { return forward_limits(timings_, stop_.cut_off_fd()); }

  ForwardOutcome forward(std::string_view bytes) const {
    // CUPS prints what reached the capture spool itself; sending it again would print it twice.
    if (capture_spool_) return {true, std::nullopt, std::nullopt};
    if (!is_blank(settings_.forwardAddr)) {
      return forward_to_address(settings_.forwardAddr, bytes, limits());
    }
    if (!is_blank(settings_.forwardPrinter)) {
      return forward_to_system_printer(settings_.forwardPrinter, bytes, limits());
    }
    return {false, std::nullopt, std::nullopt};
  }

  // The same for a file streamed from its start.
  ForwardOutcome forward_file(int file, const std::string& file_text) const {
    if (capture_spool_) return {true, std::nullopt, std::nullopt};
    if (is_blank(settings_.forwardAddr) && is_blank(settings_.forwardPrinter)) {
      return {false, std::nullopt, std::nullopt};
    }
    if (auto rewound = rewind_file(file, file_text); !rewound) {
      return forward_failed(Error("spool file read failed", std::move(rewound).error()));
    }
    if (!is_blank(settings_.forwardAddr)) {
      return forward_file_to_address(settings_.forwardAddr, file, limits());
    }
    return forward_file_to_system_printer(settings_.forwardPrinter, file, limits());
  }

  Result<void> move_to_processed(int folder, const std::string& name, std::string_view label) {
    const fs::path processed_path = folder_ / kProcessedFolder;
    UniqueFd processed = TRY(open_at(folder, kProcessedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                     "folder " + path_text(processed_path)));
    std::string target = processed_name(label);
    return rename_at(folder, name.c_str(), processed.get(), target.c_str(),
                     path_text(folder_ / name), path_text(processed_path / target));
  }

  const StopSignal& stop_;
  JobMemory& memory_;
  ReadingPool* reading_;
  AppConfig settings_;
  SharedState state_;
  EventSink& events_;
  fs::path folder_;
  std::string source_;
  bool capture_spool_;
  CaptureTimings timings_;
  SpoolUpkeepLimits upkeep_;
  // When the capture spool is tidied next (none: at the next pass), and what "processed" holds
  // since it was last tidied, as far as this watcher knows.
  std::optional<std::chrono::steady_clock::time_point> next_upkeep_;
  uint64_t processed_bytes_ = 0;
  // Files handled but not moved, under `folder_key_`.
  std::shared_ptr<HandledFiles> handled_;
  std::string folder_key_;
  // The regular files seen in this pass.
  std::vector<FileIdentity> present_;
  // Why the capture spool's "processed" cannot take files now (none: it can).
  std::optional<std::string> processed_problem_;
  // Files that could not be read, by name, with the version whose failure was reported.
  std::map<std::string, FileIdentity> unreadable_;
};

void make_processed_folder(const fs::path& path) {
  if (auto made = make_directories(path / kProcessedFolder); !made) {
    // Not fatal: the failure shows again, as failed moves, once there is a file to move.
    log_warning("create the processed folder of spool folder \"" + path_text(path) + "\"",
                made.error());
  }
}

}  // namespace

void spool_folder_loop(AppConfig settings, SharedState state, EventSink& events,
                       const StopSignal& stop, WatchedFolder folder, CaptureTimings timings,
                       std::shared_ptr<JobMemory> memory) {
  spool_folder_loop_reading(std::move(settings), std::move(state), events, stop, std::move(folder),
                            timings, std::move(memory), nullptr);
}

void spool_folder_loop_reading(AppConfig settings, SharedState state, EventSink& events,
                               const StopSignal& stop, WatchedFolder folder, CaptureTimings timings,
                               std::shared_ptr<JobMemory> memory,
                               std::shared_ptr<ReadingPool> reading) {
  if (!memory) memory = std::make_shared<JobMemory>(timings.total_keep_limit);
  if (!folder.handled) folder.handled = std::make_shared<HandledFiles>();
  const fs::path path = folder.path ? std::move(*folder.path) : fs::path(settings.spoolDir);
  const std::string path_label = path_text(path);
  const bool capture_spool = folder.kind == SpoolFolderKind::CaptureSpool;
  // A relative folder is not created anywhere: listing it fails, visibly, instead. The capture
  // spool's is made by its owner once the spool is there.
  if (path.is_absolute() && !capture_spool) make_processed_folder(path);

  SpoolWatcher watcher(std::move(settings), state, events, path, std::move(folder.source),
                       folder.kind, timings, stop, *memory, reading.get(), folder.upkeep,
                       std::move(folder.handled));
  // A folder that cannot be listed is reported once, not once a second, until it can be listed
  // again: repeated records would push every real job out of the recent-jobs list.
  bool unlisted = false;
  std::optional<SpoolPresence> presence;
  while (!stop.requested()) {
    // The capture spool comes and goes with the capture printer: while it is not there (or not
    // this account's) nothing is recorded, and it is watched again as soon as it is.
    if (capture_spool) {
      std::error_code ec;
      const SpoolPresence now = capture_spool_presence(path, ec);
      if (now != presence) {
        log_presence(now, presence, path_label, ec);
        presence = now;
      }
      if (now != SpoolPresence::Open) {
        stop.wait_for(timings.listing_retry);
        continue;
      }
    }
    auto listing = list_folder(path);
    // Removed since it was looked at: the next turn says so, and records no failure.
    std::error_code ec;
    if (!listing && capture_spool && capture_spool_presence(path, ec) != SpoolPresence::Open) {
      continue;
    }
    if (!listing) {
      Error failure("spool read failed", std::move(listing).error());
      if (unlisted) {
        log(LogLevel::Debug, "spool folder \"" + path_label + "\", still", failure);
      } else {
        unlisted = true;
        log_warning("spool folder \"" + path_label + "\"", failure);
        push_failure_job(state, events, kSourceSpoolFolder, path_label, job_error_text(failure));
      }
      stop.wait_for(timings.listing_retry);
      continue;
    }
    if (unlisted) {
      unlisted = false;
      log_info("spool folder \"" + path_label + "\" can be listed again");
    }
    watcher.pass(*listing, stop);
    stop.wait_for(timings.pass_interval);
  }
}

}  // namespace brimtrace
