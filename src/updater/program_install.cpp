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

// A failed system call becomes an error naming what it was doing, on what.
Result<void> check(int rc, std::string operation) {
  if (rc != 0) return std::unexpected(system_error(std::move(operation), errno));
  return {};
}

Result<void> replace_in(const fs::path& target, std::string_view content) {
  // Beside the target, so that the rename stays on one file system and is a single step.
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(system_error("create " + name, errno));
  PendingFile pending(name);
  TRY(write_all(fd.get(), content, name));
  TRY(check(::fchmod(fd.get(), 0755), "make " + name + " executable"));
  TRY(check(::fsync(fd.get()), "flush " + name));
  TRY(check(::close(fd.release()), "close " + name));
  TRY(check(::rename(pending.path().c_str(), target.c_str()),
            "rename " + name + " to " + target.string()));
  pending.keep();
  // The rename itself must reach the disk, or a crash could bring the old program back.
  const std::string dir_path = target.parent_path().string();
  UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(system_error("open " + dir_path, errno));
  return check(::fsync(dir.get()), "flush " + dir_path);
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
