// LastUpdate: the outcome of the last run of the ClamAV updater.
//
// Stored as engine/last-update.json in the data folder after every run, failed runs included,
// so `finished_unix` is the time of the last attempt. Plain value; the functions keep no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

// Written as "updated", "up-to-date" and "failed".
enum class UpdateOutcome : uint8_t { kUpdated, kUpToDate, kFailed };

struct LastUpdate {
  uint64_t finished_unix = 0;
  UpdateOutcome outcome = UpdateOutcome::kFailed;
  std::string summary;                     // a short account; may be empty
  std::optional<std::string> tool;         // the updater's path in display form
  std::optional<std::string> tool_source;  // where the updater was found

  bool operator==(const LastUpdate&) const = default;
};

// engine/last-update.json in the data folder.
std::filesystem::path last_update_path(const std::filesystem::path& data_home);

// The object with finished_unix, outcome, summary, tool, tool_source (absent texts as null).
Json last_update_to_value(const LastUpdate& update);

// Reads the object form: keys in any order, unknown keys skipped, `tool` and `tool_source`
// absent when missing or null. Fails on a missing finished_unix, outcome or summary, a wrong
// type or an unknown outcome name.
Result<LastUpdate> deserialize_last_update(const Json& value);

// The record in last-update.json; none when the file is missing, unreadable or does not parse.
std::optional<LastUpdate> read_last_update(const std::filesystem::path& data_home);

// Writes `update` to last-update.json (pretty-printed, keys in order), creating the "engine"
// folder when missing; the file is overwritten in place. Fails with the system's error.
Status write_last_update(const std::filesystem::path& data_home, const LastUpdate& update);

}  // namespace brackwen
