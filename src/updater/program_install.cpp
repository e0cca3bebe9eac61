#include "updater/program_install.h"

#include <string>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace brimtrace {

namespace {

namespace fs = std::filesystem;

// Removes the new file on every way out except a completed rename.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile() {
    if (path_.empty()) return;
    if (auto removed = remove_file(path_); !removed) {
      log_warning("unfinished update file left behind", removed.error());
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

Result<void> replace_in(const fs::path& target, std::string_view content) {
  // Beside the target, so that the rename stays on one file system and is a single step.
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd = TRY(create_unique_file(name));
  PendingFile pending(name);
  TRY(write_all(fd.get(), content, name));
  TRY(set_mode(fd.get(), name, 0755));
  TRY(sync_file(fd.get(), name));
  TRY(close_file(std::move(fd), name));
  TRY(rename_file(pending.path(), target));
  pending.keep();
  // The rename itself must reach the disk, or a crash could bring the old program back.
  return sync_directory(target.parent_path());
}

}  // namespace

Result<void> replace_program(const fs::path& program, std::string_view content) {
  std::error_code error;
  fs::path target = fs::canonical(program, error);
  if (error) return fail("find the program to update " + program.string(), Error(error.message()));
  TRY_CONTEXT(replace_in(target, content), "install update into " + target.parent_path().string());
  return {};
}

}  // namespace brimtrace
