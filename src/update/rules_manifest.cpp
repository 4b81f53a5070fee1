/*
 * Converts the package record between its struct and JSON, and loads and replaces it on disk.
 * Reading first brings both accepted shapes, object and array, to one array of ten value pointers
 * in kKeys order, so the type checks in manifest_from_values exist only once. Writing names the
 * same ten keys itself in manifest_to_value, so a new or renamed field must be changed in both
 * directions. Parse errors carry a message up to read_manifest, which turns them all into no
 * record.
 */
#include "update/rules_manifest.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/record_reader.h"
#include "platform/files.h"

namespace brackwen {
namespace {

// A key's position here is its index in the array of values: 0 and 1 are texts, 2 to 8 counts, 9
// the licence map. A record stored as an array has only this order to go by, so moving a key
// changes how such a record is read.
constexpr std::array<std::string_view, 10> kKeys = {"release",
                                                    "sha256",
                                                    "fetched_unix",
                                                    "checked_unix",
                                                    "rules_in_package",
                                                    "rules_kept",
                                                    "dropped_no_license",
                                                    "dropped_other_license",
                                                    "dropped_not_compiling",
                                                    "kept_by_license"};

Result<std::string> text_of(const Json& value, std::string_view key) {
  if (!value.is_string()) return fail("{} is not a string", key);
  return value.get<std::string>();
}

// Nothing is converted: -1, 1.0 and "1" are all refused. `key` serves only the message.
Result<uint64_t> count_of(const Json& value, std::string_view key) {
  if (!value.is_number_unsigned()) return fail("{} is not a non-negative 64-bit integer", key);
  return value.get<uint64_t>();
}

Result<Manifest> manifest_from_values(const std::array<const Json*, 10>& values) {
  Manifest manifest;
  // The targets stand in kKeys order because the loops pair them by index alone. For example,
  // counts[3] is rules_kept and takes values[5], whose key is kKeys[5]. Swapping two counters
  // would still compile and would silently exchange their numbers.
  std::string* texts[] = {&manifest.release, &manifest.sha256};
  uint64_t* counts[] = {&manifest.fetched_unix,         &manifest.checked_unix,
                        &manifest.rules_in_package,     &manifest.rules_kept,
                        &manifest.dropped_no_license,   &manifest.dropped_other_license,
                        &manifest.dropped_not_compiling};
  for (std::size_t i = 0; i < 2; ++i) {
    auto text = text_of(*values[i], kKeys[i]);
    if (!text) return fail(text.error());
    *texts[i] = std::move(*text);
  }
  for (std::size_t i = 0; i < 7; ++i) {
    auto count = count_of(*values[i + 2], kKeys[i + 2]);
    if (!count) return fail(count.error());
    *counts[i] = *count;
  }
  const Json& by_licence = *values[9];
  if (!by_licence.is_object()) return fail("kept_by_license is not an object");
  for (const auto& [licence, count] : by_licence.items()) {
    auto number = count_of(count, "a count of kept_by_license");
    if (!number) return fail(number.error());
    // The reader keeps a key given twice; a licence counted twice is no count of it.
    if (!manifest.kept_by_license.emplace(licence, *number).second) {
      return fail("kept_by_license counts {} twice", licence);
    }
  }
  return manifest;
}

std::filesystem::path manifest_path(const std::filesystem::path& rules_dir) {
  return rules_dir / "yara-forge.json";
}

}  // namespace

Json manifest_to_value(const Manifest& manifest) {
  Json by_licence = Json::object();
  for (const auto& [licence, count] : manifest.kept_by_license) by_licence[licence] = count;
  Json value = Json::object();
  value["release"] = manifest.release;
  value["sha256"] = manifest.sha256;
  value["fetched_unix"] = manifest.fetched_unix;
  value["checked_unix"] = manifest.checked_unix;
  value["rules_in_package"] = manifest.rules_in_package;
  value["rules_kept"] = manifest.rules_kept;
  value["dropped_no_license"] = manifest.dropped_no_license;
  value["dropped_other_license"] = manifest.dropped_other_license;
  value["dropped_not_compiling"] = manifest.dropped_not_compiling;
  value["kept_by_license"] = std::move(by_licence);
  return value;
}

Result<Manifest> parse_manifest_json(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return fail(document.error());
  // These point into `document`, which lives until the return; manifest_from_values copies what it
  // needs. Each must be set before that call, which dereferences them without a test.
  std::array<const Json*, 10> values{};
  if (document->is_array()) {
    // An array has no names to check, so its length is the test that no pointer stays null.
    if (document->size() != kKeys.size())
      return fail("the record holds {} values, not 10", document->size());
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &(*document)[i];
  } else if (document->is_object()) {
    // A field given twice rejects the record; any other key is skipped.
    if (auto fields = RecordReader::open(*document, kKeys); !fields) return fail(fields.error());
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto found = document->find(kKeys[i]);
      if (found == document->end()) return fail("the record has no {}", kKeys[i]);
      values[i] = &*found;
    }
  } else {
    return fail("the record is neither an object nor an array");
  }
  return manifest_from_values(values);
}

bool is_release_tag(std::string_view tag) {
  // The accepted bytes are 0x21 to 0x7e whether char is signed or not: a byte from 0x80 up is
  // either negative and fails the first comparison, or too large for the second. Emptiness needs
  // its own test, since all_of holds for an empty range.
  return !tag.empty() && tag.size() <= kMaxReleaseTagBytes &&
         std::ranges::all_of(tag, [](char c) { return c > ' ' && c < '\x7f'; });
}

std::optional<Manifest> read_manifest(const std::filesystem::path& rules_dir) {
  auto text = read_data_file(manifest_path(rules_dir));
  if (!text) return std::nullopt;
  auto manifest = parse_manifest_json(*text);
  // A record whose tag this program would not store counts as none, so the next update
  // replaces it.
  if (!manifest || !is_release_tag(manifest->release)) return std::nullopt;
  return std::move(*manifest);
}

Status write_manifest(const std::filesystem::path& rules_dir, const Manifest& manifest) {
  const std::filesystem::path path = manifest_path(rules_dir);
  // The .part file lies in the same folder as the record, so the rename stays within one file
  // system.
  return replace_file(path, rules_dir / "yara-forge.json.part",
                      to_pretty_json(manifest_to_value(manifest)));
}

}  // namespace brackwen
