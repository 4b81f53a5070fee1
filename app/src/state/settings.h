// Settings: the user's choices for the folder watch and the scan schedule, kept in
// app-settings.json of the data folder.
//
// The file is read once at start-up; afterwards App.settings is the truth and the whole record
// is written back after every change. Writes go to a sibling that is renamed over the file, so
// the file always holds one complete record. A file that cannot be accepted gives the defaults,
// but is first kept beside as app-settings.json.bad so that the user's choices are not lost
// without a trace. Settings is a plain value; the functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "schedule/schedule.h"

namespace brackwen {

struct Settings {
  bool watch_on = false;                             // the watch restarts at start-up
  bool watch_quarantine = false;                     // the watch moves detections into the vault
  std::vector<std::filesystem::path> watch_extra;    // folders added to the default ones
  std::vector<std::filesystem::path> watch_removed;  // default folders the user removed
  std::optional<Schedule> schedule;
  std::optional<int64_t> schedule_handled;  // the last slot the schedule handled

  bool operator==(const Settings&) const = default;
};

// app-settings.json in the data folder.
std::filesystem::path settings_path(const std::filesystem::path& data_home);

// The file form's object, all six keys in declaration order. Fails with "path contains invalid
// UTF-8 characters" when a folder path has no exact text.
Result<Json> settings_to_value(const Settings& settings);

// Reads an object (unknown keys skipped) or an array of the fields in order. `watch_on` and
// `watch_quarantine` are required; fails on a wrong type, a rejected schedule or too many values.
Result<Settings> deserialize_settings(const Json& value);

// The stored settings; the defaults when the file is missing, unreadable or rejected. A file
// that was read but rejected is first copied to app-settings.json.bad (failures ignored). A
// file over 16 MiB is rejected without being read into memory.
Settings read_settings(const std::filesystem::path& data_home);

// Writes the record to the file by replace-by-rename. Fails when the record cannot be written
// as text or the file cannot be replaced; the file then stays as it was.
Status write_settings(const std::filesystem::path& data_home, const Settings& settings);

}  // namespace brackwen
