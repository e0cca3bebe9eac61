/*
 * Reads a JSON object and copies its text values over the matching updater settings; keys left out
 * keep their current value. A read, parse, key or type error ends it with the file's path as
 * context.
 */
#include "shell/update_settings_file.h"

#include "base/files.h"
#include "model/json_forms.h"

namespace brimtrace {

Result<void> apply_update_settings_file(const std::filesystem::path& path,
                                        UpdaterSettings& settings) {
  const std::string context = "read update settings " + path.string();
  const std::string text = TRY_CONTEXT(read_file(path), context);
  const ordered_json json = TRY_CONTEXT(parse_json_strict(text), context);
  if (!json.is_object()) return fail(context, Error("not a JSON object"));
  // Each value is stored as it is met, so a failure can leave the settings partly replaced: with
  // endpoint first and an unknown key second, endpoint has already changed.
  for (const auto& [key, value] : json.items()) {
    // A misspelt key would silently leave the deployment's value in a test.
    if (key != "endpoint" && key != "releaseFeed" && key != "publicKey" && key != "dpkgInfoDir") {
      return fail(context, Error("unknown setting " + key));
    }
    if (!value.is_string()) return fail(context, Error(key + " is not text"));
    const auto& text_value = value.get_ref<const std::string&>();
    if (key == "endpoint") {
      settings.endpoint = text_value;
    } else if (key == "releaseFeed") {
      settings.release_feed = text_value;
    } else if (key == "publicKey") {
      settings.public_key = text_value;
    } else {
      // Only dpkgInfoDir can reach this branch; a new key needs both the check above and a branch
      // of its own.
      settings.dpkg_info_dir = text_value;
    }
  }
  return {};
}

}  // namespace brimtrace
