/*
 * Reads the update manifest JSON and decides whether it offers a version newer than the running
 * one for the given platform. The checks go in a fixed order: the document must be an object, then
 * the version must be text, then the notes and date, then the platforms object. After that come
 * the version's length and semantic-version parse, and only then the precedence comparison. The
 * platform entry is looked up, and its url and signature demanded, only once the offered version
 * is newer. So a manifest offering nothing new answers "no update" even when this platform's entry
 * is missing or broken.
 */
#include "update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "base/json_value.h"
#include "update/semver.h"

namespace mirtel::update {
namespace {

// A missing member, a string or null passes. A number, array, object or boolean makes the whole
// manifest malformed.
bool is_optional_string(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_string() || it->is_null();
}

}  // namespace

Outcome<std::optional<Update>> read_update_manifest(std::string_view json_text, std::string_view platform,
                                                    std::string_view current_version) {
  auto parsed = parse_json_value(json_text);
  if (!parsed || !parsed->is_object()) return fail("the update manifest is not a JSON object");
  const nlohmann::json& manifest = *parsed;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return fail("the update manifest has no version");
  if (!is_optional_string(manifest, "notes") || !is_optional_string(manifest, "pub_date"))
    return fail("the update manifest has malformed notes or date");
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return fail("the update manifest has no platforms");

  const std::string& offered_text = version->get_ref<const std::string&>();
  // The length limit is checked before parse_semver, so a runaway text such as 900,000 characters
  // never reaches the parser. It counts the raw text, so a leading "v" counts too.
  if (offered_text.size() > max_version_length) return fail("the update manifest's version is too long");
  auto offered = parse_semver(offered_text);
  if (!offered) return fail("the update manifest's version is not a semantic version");
  auto current = parse_semver(current_version);
  if (!current) return fail("the application's version is not a semantic version");
  // Zero or below means the offer is not newer, and an empty optional is returned before the
  // platform lookup. This ordering is why an older manifest lacking this platform is not a
  // failure.
  if (compare_precedence(*offered, *current) <= 0) return std::optional<Update>();

  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object())
    return fail("the update manifest has no entry for " + std::string(platform));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  // The url must be a non-empty string, but the signature only has to be a string; an empty one
  // passes this check.
  if (url == entry->end() || !url->is_string() || url->get_ref<const std::string&>().empty() ||
      signature == entry->end() || !signature->is_string())
    return fail("the update manifest's entry for " + std::string(platform) + " is incomplete");
  // The version is carried as written, for example "v1.3.0" with its prefix, because the question
  // dialog shows it verbatim.
  return std::optional<Update>(Update{offered_text, url->get<std::string>(), signature->get<std::string>()});
}

}  // namespace mirtel::update
