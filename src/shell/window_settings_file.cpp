/*
 * Converts the window's settings between memory, the page's JSON and a file. The page's JSON is
 * read strictly and the file leniently, but both go through the same boolean check. Saving writes
 * the file before it touches the held copy, so a failed write leaves the old settings in force.
 */
#include "shell/window_settings_file.h"

#include <system_error>

#include "base/files.h"

namespace brimtrace {

namespace {

constexpr const char* kKeepCapturing = "keepCapturingWhenClosed";

Result<bool> boolean_member(const ordered_json& json, const char* key) {
  const ordered_json* value = find_member(json, key);
  if (value == nullptr) return fail(std::string("missing ") + key);
  if (!value->is_boolean()) return fail(std::string(key) + " is not true or false");
  return value->get<bool>();
}

}  // namespace

ordered_json to_json(const WindowSettings& settings) {
  return ordered_json{{kKeepCapturing, settings.keepCapturingWhenClosed}};
}

Result<WindowSettings> window_settings_from_page(const ordered_json& json) {
  if (!json.is_object()) return fail("window settings must be a JSON object");
  for (const auto& [key, value] : json.items()) {
    if (key != kKeepCapturing) return fail("unknown window setting " + key);
  }
  WindowSettings settings;
  settings.keepCapturingWhenClosed = TRY(boolean_member(json, kKeepCapturing));
  return settings;
}

Result<WindowSettingsFile> WindowSettingsFile::open(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kFileName;
  std::error_code absent;
  // Only a definite "no such file" gives the defaults. When the check itself fails, `absent` is
  // set and the read below is tried, so that its error is reported with the path.
  if (!std::filesystem::exists(path, absent) && !absent) {
    return WindowSettingsFile(std::move(path), WindowSettings{});
  }
  const std::string context = "read window settings " + path.string();
  const std::string text = TRY_CONTEXT(read_file(path), context);
  const ordered_json json = TRY_CONTEXT(parse_json_object(text), context);
  WindowSettings settings;
  // A missing key keeps the default, but a value of the wrong type fails the whole open.
  if (find_member(json, kKeepCapturing) != nullptr) {
    settings.keepCapturingWhenClosed = TRY_CONTEXT(boolean_member(json, kKeepCapturing), context);
  }
  return WindowSettingsFile(std::move(path), settings);
}

Result<void> WindowSettingsFile::save(const WindowSettings& settings) {
  TRY_CONTEXT(replace_file(path_, to_json(settings).dump(2) + "\n"),
              "save window settings " + path_.string());
  settings_ = settings;
  return {};
}

}  // namespace brimtrace
