// The rule package's record: the input is yara-forge.json in a private rules folder, read by
// read_manifest. The file reads exactly when parse_manifest_json accepts its text and the
// record's release is a tag this program would store, and then gives that record. A record that
// reads must write (write_manifest) and read back equal, and writing it again must give the same
// text. The reader also takes the array of the ten values and skips unknown keys; the writer
// always writes the object form, so the check compares the records, not the texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "platform/files.h"
#include "update/rules_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = write_scratch_file("yara/yara-forge.json", data, size);
  const std::filesystem::path rules_dir = file.parent_path();

  const auto parsed = parse_manifest_json(text);
  const std::optional<Manifest> manifest = read_manifest(rules_dir);
  FUZZ_CHECK(manifest.has_value() == (parsed.has_value() && is_release_tag(parsed->release)));
  if (!manifest) return 0;
  FUZZ_CHECK(*manifest == *parsed);

  FUZZ_CHECK(write_manifest(rules_dir, *manifest).has_value());
  const auto written = read_file(file);
  FUZZ_CHECK(written.has_value());
  const std::optional<Manifest> again = read_manifest(rules_dir);
  FUZZ_CHECK(again == manifest);
  FUZZ_CHECK(to_pretty_json(manifest_to_value(*again)) == *written);
  return 0;
}
