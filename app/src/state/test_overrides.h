// TestOverrides: what the test shell puts in place of fixed parts of the program, so that a test
// need not ask GitHub, wait an hour for a hung updater or scan the whole disk.
//
// The test shell builds one from its flags and hands it to App at construction; App keeps it,
// unchanged, for the jobs that read it (the services and values are passed in, never stored in
// a process-wide place). The window program builds App with the defaults, which stand for the
// program's own values: no flag or environment variable of the program sets any of these.
// Immutable once App holds it, so any thread may read it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_entries.h"

namespace brackwen {

struct TestOverrides {
  // The YARA Forge package's latest-release document that the update job asks; none: GitHub's
  // (kYaraForgeReleasesUrl).
  std::optional<std::string> rules_releases_url;
  // How long the update job lets the ClamAV updater run; none: kUpdaterTimeLimit.
  std::optional<std::chrono::seconds> updater_time_limit;
  // How long the scan job's full-engine pass waits for the next bytes of the resident daemon's
  // reply; none: kResidentReceiveTimeout.
  std::optional<std::chrono::seconds> resident_receive_timeout;
  // Where the full scan starts; none: the system disk's root (system_disk_root()).
  std::optional<std::filesystem::path> full_scan_root;
  // How the signature load renames a new index into place; kHardLink stands for a file system
  // that refuses the system's no-replace rename.
  NoReplaceRename index_rename = NoReplaceRename::kSystemFlag;
  // Handed each file a scan job lists, on the pool worker about to scan it
  // (ScanOptions::before_each_file); what it throws ends the scan. Empty for none.
  std::function<void(std::string_view path)> before_scanning_file;
};

}  // namespace brackwen
