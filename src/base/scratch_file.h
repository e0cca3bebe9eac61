#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

// The system temporary folder: TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// A file in the system temporary folder that exists only as long as this object: the destructor
// deletes it (a failure is only logged), so no early return leaves one behind. Move-only.
class ScratchFile {
 public:
  // Writes `content` to "{prefix}{uuid}{suffix}", uuid a fresh random one. The name is created
  // new, never opened through an existing file or link (the folder is shared with every user),
  // and a write that fails removes what it had written. The error names the step and the file.
  static Result<ScratchFile> create(std::string_view prefix, std::string_view suffix,
                                    std::string_view content);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::filesystem::path& path() const { return path_; }
  // Deletes the file now.
  void remove();

 private:
  explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace brimtrace
