// The settings file: the input is app-settings.json of a private data folder, read by
// read_settings as at start-up. Input that parses and reads as a record must give that record;
// any other input must give the defaults and be kept byte for byte as app-settings.json.bad.
// The settings read must write (write_settings) and read back equal, and writing them again
// must give the same text. The reader accepts more forms than the writer writes (the array of
// values, nulls and missing optional fields, unknown keys): the check compares the Settings
// read, not the texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "platform/files.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = write_scratch_file("app-settings.json", data, size);
  const std::filesystem::path home = file.parent_path();
  std::filesystem::path kept = file;
  kept += ".bad";
  std::filesystem::remove(kept);

  std::optional<Settings> expected;
  if (const auto document = parse_json(text)) {
    if (auto read = deserialize_settings(*document)) expected = std::move(*read);
  }
  const Settings settings = read_settings(home);
  if (expected) {
    FUZZ_CHECK(settings == *expected);
    FUZZ_CHECK(!std::filesystem::exists(kept));
  } else {
    FUZZ_CHECK(settings == Settings{});
    const auto kept_text = read_file(kept);
    FUZZ_CHECK(kept_text.has_value() && *kept_text == text);
  }

  FUZZ_CHECK(write_settings(home, settings).has_value());
  const auto written = read_file(file);
  FUZZ_CHECK(written.has_value());
  const auto written_document = parse_json(*written);
  FUZZ_CHECK(written_document.has_value());
  const auto again = deserialize_settings(*written_document);
  FUZZ_CHECK(again.has_value() && *again == settings);
  const auto rewritten = settings_to_value(*again);
  FUZZ_CHECK(rewritten.has_value() && to_pretty_json(*rewritten) == *written);
  return 0;
}
