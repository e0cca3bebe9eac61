#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "model/json_forms.h"

namespace brimtrace {

// The text kept in `path`: nothing when there is no such file.
inline Result<std::optional<std::string>> read_record_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  return TRY(read_file(path));
}

// The record kept in `path`: nothing when there is no such file, an error when it cannot be read
// or does not hold a valid record.
template <class T, class Decode>
Result<std::optional<T>> read_record_file(const std::filesystem::path& path, Decode decode) {
  const std::optional<std::string> text = TRY(read_record_text(path));
  if (!text) return std::nullopt;
  const ordered_json json = TRY_CONTEXT(parse_json_strict(*text), "parse " + path_text(path));
  return TRY_CONTEXT(decode(json), "read a record from " + path_text(path));
}

// Keeps an unusable file's bytes for recovery under a name that says what happened, so that what
// is written next (`instead`) can never destroy them.
Result<void> set_aside_unusable(const std::filesystem::path& path, const Error& why,
                                std::string_view instead);

}  // namespace brimtrace
