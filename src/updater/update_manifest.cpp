#include "updater/update_manifest.h"

#include "model/json_forms.h"
#include "updater/version_compare.h"

namespace brimtrace {

namespace {

// An optional text field: absent or null gives "", any other non-text is an error.
Result<std::string> optional_field(const ordered_json& object, const char* key) {
  std::optional<std::string> text = TRY_CONTEXT(
      optional_text(object, key), std::string("update manifest field ") + key + " is not text");
  return text.value_or("");
}

}  // namespace

Result<std::optional<UpdateOffer>> parse_update_manifest(std::string_view text,
                                                         std::string_view platform_key,
                                                         std::string_view current_version) {
  // Strict: a doubled key could hide a second version or download.
  ordered_json manifest = TRY_CONTEXT(parse_json_strict(text), "update manifest is not valid JSON");
  if (!manifest.is_object()) return fail("update manifest is not a JSON object");

  std::string version = TRY(optional_field(manifest, "version"));
  if (version.empty()) return fail("update manifest has no version");
  if (!is_newer_version(version, current_version)) return std::nullopt;

  UpdateOffer offer{.version = std::move(version)};
  offer.notes = TRY(optional_field(manifest, "notes"));
  offer.pub_date = TRY(optional_field(manifest, "pub_date"));

  // A manifest for several platforms names each one; a single-platform manifest needs no map.
  const ordered_json* download = &manifest;
  if (const ordered_json* platforms = find_member(manifest, "platforms")) {
    if (!platforms->is_object()) return fail("update manifest field platforms is not an object");
    const ordered_json* entry = find_member(*platforms, std::string(platform_key).c_str());
    if (entry == nullptr || !entry->is_object()) {
      return fail("update manifest has no download for " + std::string(platform_key));
    }
    download = entry;
  }
  offer.url = TRY(optional_field(*download, "url"));
  offer.signature = TRY(optional_field(*download, "signature"));
  if (offer.url.empty() || offer.signature.empty()) {
    return fail("update manifest has no signed download for " + std::string(platform_key));
  }
  return offer;
}

}  // namespace brimtrace
