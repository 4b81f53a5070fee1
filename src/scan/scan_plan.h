// What a scan covers: the quick and full plans, the rule that keeps roots from nesting, and the
// skip list that keeps the program's own data folder out of a scan.
//
// Every function here is a pure function of its arguments, the environment and the file system;
// none keeps state or fails. A ScanPlan owns its lists and is built fresh for each request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "platform/scan_places.h"
#include "schedule/scan_kind.h"

namespace brackwen {

struct ScanPlan {
  std::vector<std::filesystem::path> roots;  // walked, in order
  std::vector<std::filesystem::path> skip;   // nothing at or below these is entered
  std::vector<std::string> notes;            // sentences shown with the plan, in order
  // The walk stays on the local disks of the running system (ScanOptions::local_disks_only).
  bool local_disks_only = false;
};

// The note every plan carries first.
inline constexpr std::string_view kSizeNote = "Files larger than 256 MB are skipped and counted.";

// The user's Downloads, Desktop and Documents folders, the temporary folder and the start-up
// folders of the user and of all users, as far as they exist; the data folder is skipped. The
// notes: the size note, then the note on files kept only in the cloud where the system has such
// files.
ScanPlan quick_scan_plan(const std::filesystem::path& data_home);

// The system disk from `root` (the system disk's root unless a test shell chose another), kept
// to the local disks of the running system; the data folder and the system folders that hold no
// stored files are skipped. The notes: the size note, the cloud note (as in the quick plan), the
// note on folders this account cannot open, and the one naming the system disk.
ScanPlan full_scan_plan(const std::filesystem::path& data_home,
                        const std::filesystem::path& root = system_disk_root());

// The plan of a scan of the files and folders the user named, `paths`, kept as given and in
// order: the data folder is skipped (data_dir_skip_list) and the notes are the size note alone.
// Fails with "{} does not exist" for the first path that cannot be looked up (links followed).
Result<ScanPlan> folder_scan_plan(const std::filesystem::path& data_home,
                                  const std::vector<std::string>& paths);

// The existing folders among `candidates` (links followed), in order, without any root that lies
// inside another: a candidate inside an earlier root is dropped, and one that holds earlier roots
// replaces them at the end. Paths are kept as given.
std::vector<std::filesystem::path> add_scan_roots(
    const std::vector<std::filesystem::path>& candidates);

// The skip list for a scan of `roots`: empty when a root lies inside the data folder, else the
// data folder followed by its canonical form when that differs.
std::vector<std::filesystem::path> data_dir_skip_list(
    const std::filesystem::path& data_home, const std::vector<std::filesystem::path>& roots);

// {"roots": [...], "skip": [...], "notes": [...]}; fails with "path contains invalid UTF-8
// characters" when a path is not valid UTF-8.
Result<Json> scan_plan_to_value(const ScanPlan& plan);

}  // namespace brackwen
