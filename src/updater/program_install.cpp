#include "updater/program_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/unique_fd.h"

namespace brimtrace {

namespace {

namespace fs = std::filesystem;

// Removes the new file on every way out except a completed rename.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

Result<void> check(int rc) {
  if (rc != 0) return std::unexpected(system_error(errno));
  return {};
}

Result<void> replace_in(const fs::path& target, std::string_view content) {
  // Beside the target, so that the rename stays on one file system and is a single step.
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  PendingFile pending(name);
  if (auto done = write_all(fd.get(), content, name); !done) return done;
  if (auto done = check(::fchmod(fd.get(), 0755)); !done) return done;
  if (auto done = check(::fsync(fd.get())); !done) return done;
  if (auto done = check(::close(fd.release())); !done) return done;
  if (auto done = check(::rename(pending.path().c_str(), target.c_str())); !done) return done;
  pending.keep();
  // The rename itself must reach the disk, or a crash could bring the old program back.
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(system_error(errno));
  return check(::fsync(dir.get()));
}

}  // namespace

Result<void> replace_program(const fs::path& program, std::string_view content) {
  std::error_code error;
  fs::path target = fs::canonical(program, error);
  if (error) return fail("find the program to update " + program.string(), Error(error.message()));
  if (auto done = replace_in(target, content); !done) {
    return fail("install update into " + target.parent_path().string(), done.error());
  }
  return {};
}

}  // namespace brimtrace
