/*
 * Reads the update endpoint's JSON answer into a `Manifest`, checking the type of each field it
 * uses and naming the first fault it finds. Only `version` and `platforms` are required, while
 * `notes` and `pub_date` may be absent or null. `package_entry` is then asked separately, with the
 * kept `platforms` object, for one target's package address and signature.
 */
#include "updater/manifest.h"

namespace lirra::updater {

namespace {

// A text field that may be absent or null.
Result<std::optional<std::string>> optional_text(const Json& document, const char* key) {
  // Absent and null both give an empty optional, but any other non-text value fails: "notes": 3 is
  // rejected.
  const auto found = document.find(key);
  if (found == document.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return fail(std::string("the release manifest's \"") + key + "\" is not text");
  }
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

Result<Manifest> parse_manifest(const std::string& body) {
  // Parsed with exceptions off, so a malformed body comes back as a discarded value instead of
  // throwing.
  const Json document = Json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return fail("the release manifest is not a JSON object");
  }
  Manifest manifest;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    return fail("the release manifest has no version");
  }
  manifest.version_text = version->get<std::string>();
  // The version must be text and must also parse as a `SemVer`; "1.2" as text still fails here if
  // the parser rejects it.
  auto parsed = SemVer::parse(manifest.version_text);
  if (!parsed) return fail("the release manifest has an " + parsed.error());
  manifest.version = std::move(parsed).value();

  auto notes = optional_text(document, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(notes).value();
  auto pub_date = optional_text(document, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  manifest.pub_date = std::move(pub_date).value();

  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    return fail("the release manifest has no platforms");
  }
  // Copied whole; its entries are not checked until `package_entry` is asked for one target.
  manifest.platforms = *platforms;
  return manifest;
}

Result<std::pair<std::string, std::string>> package_entry(const Json& platforms,
                                                          const std::string& target) {
  // The target must name an object holding string `url` and `signature`; either one missing or of
  // another type fails the lookup.
  const auto entry = platforms.find(target);
  if (entry == platforms.end() || !entry->is_object()) {
    return fail("the release has no package for " + target);
  }
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return fail("the release's package for " + target + " has no url or no signature");
  }
  return std::pair(url->get<std::string>(), signature->get<std::string>());
}

}  // namespace lirra::updater
