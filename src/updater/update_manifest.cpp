#include "updater/update_manifest.h"

#include "model/json_forms.h"
#include "updater/version_compare.h"

namespace brimtrace {

namespace {

// An optional text field: absent or null gives "", any other non-text is an error.
Result<std::string> optional_text(const ordered_json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string())
    return fail(std::string("update manifest field ") + key + " is not text");
  return found->get<std::string>();
}

}  // namespace

Result<std::optional<UpdateOffer>> parse_update_manifest(std::string_view text,
                                                         std::string_view platform_key,
                                                         std::string_view current_version) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail("update manifest is not valid JSON", parsed.error());
  const ordered_json& manifest = *parsed;
  if (!manifest.is_object()) return fail("update manifest is not a JSON object");

  auto version = optional_text(manifest, "version");
  if (!version) return std::unexpected(version.error());
  if (version->empty()) return fail("update manifest has no version");
  if (!is_newer_version(*version, current_version)) return std::nullopt;

  UpdateOffer offer{.version = std::move(*version)};
  auto notes = optional_text(manifest, "notes");
  if (!notes) return std::unexpected(notes.error());
  offer.notes = std::move(*notes);
  auto pub_date = optional_text(manifest, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  offer.pub_date = std::move(*pub_date);

  // A manifest for several platforms names each one; a single-platform manifest needs no map.
  const ordered_json* download = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail("update manifest field platforms is not an object");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end() || !entry->is_object()) {
      return fail("update manifest has no download for " + std::string(platform_key));
    }
    download = &*entry;
  }
  auto url = optional_text(*download, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_text(*download, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (url->empty() || signature->empty()) {
    return fail("update manifest has no signed download for " + std::string(platform_key));
  }
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return offer;
}

}  // namespace brimtrace
