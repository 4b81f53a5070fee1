// ScanReport: the outcome of one scan, as the folder scan assembles it.
//
// A plain value that owns its texts, lists and results outright; copies share nothing. Built
// once per scan by one thread. Its JSON forms and last-scan.json live with the application,
// which writes and reads the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_status.h"
#include "report/detection.h"

namespace brackwen {

// A root of a scan as its walk began: the path as given (a link in it followed, as the walk
// follows a root) and the identity of the folder or file it led to then.
struct ScanRoot {
  std::filesystem::path path;
  FileIdentity identity;

  bool operator==(const ScanRoot&) const = default;
};

struct ScanReport {
  std::string tool = "brackwen";
  std::string version;
  uint64_t started_unix = 0;
  double seconds = 0;
  uint64_t files_scanned = 0;
  uint64_t files_skipped = 0;
  uint64_t bytes_scanned = 0;  // sizes of the scanned files
  uint64_t infected = 0;       // files with at least one detection
  uint64_t errors = 0;         // results that carry an error
  std::vector<std::string> engines;
  std::vector<FileResult> results;  // files with a detection, an allow-list mark or an error
  bool cancelled = false;
  uint64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_samples;  // at most 20, "{path}: {error}"
  uint64_t cloud_only = 0;
  std::vector<std::filesystem::path> left_out;  // the skip list of the scan
  std::optional<int64_t> scheduled_slot;
  // The roots the walk began with, in the given order (a missing root has none), below which
  // it followed no link: a move of a result's file starts from the root that holds it.
  std::vector<ScanRoot> roots;

  bool operator==(const ScanReport&) const = default;
};

}  // namespace brackwen
