/*
 * Converts Settings to and from JSON through one field table and keeps the file form in the data
 * folder. Loading goes from file text to JSON to the table, and a failure at any step ends in a
 * default Settings instead of an error. Rejected content is put beside the file as ".bad" first,
 * while a file that is missing or cannot be read leaves nothing behind. Storing builds the whole
 * text before it touches the disk.
 */
#include "state/settings.h"

#include "base/data_folder.h"
#include "base/path_record.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace brackwen {
namespace {

// The schedule inside the settings, its errors naming where it lies.
struct ScheduleCodec {
  using Value = Schedule;
  static Result<Schedule> read(const Json& value, std::string_view key) {
    auto schedule = deserialize_schedule(value);
    if (!schedule) return fail(schedule.error().wrap("reading `{}`", key));
    return schedule;
  }
  static Json write(const Schedule& schedule) { return schedule_to_value(schedule); }
};

using PathsCodec = ListCodec<TextPathCodec>;

// One table drives both directions, so an entry added here is read and written alike. The array
// form is read by position, so a new entry belongs at the end: put earlier, it would shift the
// values after it.
constexpr auto kSettingsFields =
    record_fields(required("watch_on", &Settings::watch_on),
                  required("watch_quarantine", &Settings::watch_quarantine),
                  defaulted<PathsCodec>("watch_extra", &Settings::watch_extra),
                  defaulted<PathsCodec>("watch_removed", &Settings::watch_removed),
                  nullable<ScheduleCodec>("schedule", &Settings::schedule),
                  nullable("schedule_handled", &Settings::schedule_handled));

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).settings_file();
}

Result<Json> settings_to_value(const Settings& settings) { return kSettingsFields.write(settings); }

Result<Settings> deserialize_settings(const Json& value) { return kSettingsFields.read(value); }

Settings read_settings(const std::filesystem::path& data_home) {
  const std::filesystem::path path = settings_path(data_home);
  std::filesystem::path kept = path;
  kept += ".bad";
  std::filesystem::path temporary = path;
  temporary += ".bad.tmp";
  auto text = read_data_file(path);
  if (!text) {
    // A file too large to read is kept like any rejected file, copied by the file system
    // rather than through memory.
    if (is_over_data_file_limit(text.error()))
      ignore_error(replace_file_with_copy(kept, temporary, path),
                   "the defaults are used whether the rejected file is kept or not");
    return Settings{};
  }
  auto document = parse_json(*text);
  // A parse error is carried into the same Result as a rejected record, so both reach the single
  // fallback below.
  Result<Settings> settings =
      document ? deserialize_settings(*document) : Result<Settings>(fail(document.error()));
  if (settings) return std::move(*settings);
  // Writes the text already in memory, so what is kept is exactly what was rejected, even if the
  // file has changed since it was read.
  ignore_error(replace_file(kept, temporary, *text),
               "the defaults are used whether the rejected file is kept or not");
  return Settings{};
}

Status write_settings(const std::filesystem::path& data_home, const Settings& settings) {
  // A folder path without exact text fails here, before the file or its sibling is touched.
  auto value = settings_to_value(settings);
  if (!value) return fail(value.error());
  const std::filesystem::path path = settings_path(data_home);
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return replace_file(path, temporary, to_pretty_json(*value));
}

}  // namespace brackwen
