// The history of scheduled scans: one ScheduledRun per scan the schedule started.
//
// The history lives in reports/scheduled.json of the data folder, a JSON array of runs, oldest
// first, at most kMaxScheduledRuns of them. It is small and read and written whole; writes go to
// a sibling file that is renamed over the old one, so a reader sees either file complete.
// The functions keep no state; the scan job slot keeps the writers apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

// The history keeps only the newest runs.
inline constexpr std::size_t kMaxScheduledRuns = 30;

struct ScheduledRun {
  int64_t slot_unix = 0;  // the slot this run was started for
  uint64_t started_unix = 0;
  std::string kind;       // "quick" or "full"
  double seconds = 0;     // 0 until the run is finished
  uint64_t files = 0;     // files scanned
  uint64_t found = 0;     // files with detections
  uint64_t in_vault = 0;  // files moved into the vault
  uint64_t errors = 0;    // results carrying an error
  uint64_t skipped = 0;
  uint64_t unreadable_folders = 0;
  uint64_t cloud_only = 0;
  bool cancelled = false;
  bool finished = false;  // the scan came to its end and completed this run

  bool operator==(const ScheduledRun&) const = default;
};

// The thirteen keys in declaration order.
Json scheduled_run_to_value(const ScheduledRun& run);

// Reads an object or an array of the fields in order. The first twelve fields are required;
// `finished` reads as true when absent.
Result<ScheduledRun> deserialize_scheduled_run(const Json& value);

// The runs as the page shows them, in the order given: each run's thirteen keys followed by
// "state": "done" when finished, else "running" when its slot is `running_slot` (the slot of
// the scheduled scan still running, if any), else "interrupted".
Json scheduled_run_views(std::span<const ScheduledRun> runs, std::optional<int64_t> running_slot);

// reports/scheduled.json of the data folder.
std::filesystem::path scheduled_runs_path(const std::filesystem::path& data_home);

// The stored runs, oldest first. A missing or unreadable file, or one that is not a list of
// valid runs, gives the empty list. Never fails.
std::vector<ScheduledRun> read_scheduled_runs(const std::filesystem::path& data_home);

// Stores the newest kMaxScheduledRuns of `runs`, creating the reports folder when needed.
// Fails with "writing {path}" caused by the system's error, leaving the stored file as it was.
Status write_scheduled_runs(const std::filesystem::path& data_home, std::vector<ScheduledRun> runs);

}  // namespace brackwen
