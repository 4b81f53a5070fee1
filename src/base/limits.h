// Fixed limits of the program, each with what it bounds and why. Limits that only one module
// uses may live beside it; the ones that several modules share live here.
#pragma once

#include <chrono>
#include <cstdint>

namespace brackwen {

// Files larger than this are skipped by every scan (window scans, the watch, the command
// line) and reported as "skipped: larger than 256 MB": a bound on memory per scanned file.
inline constexpr uint64_t kMaxScanFileBytes = 256ull * 1024 * 1024;

// Files larger than this are read and scanned one at a time across the process (under
// large_file_lock), so that parallel workers never hold several large files in memory.
inline constexpr uint64_t kLargeFileBytes = 32ull * 1024 * 1024;

// Every YARA scanner runs with this time-out per file, so no rule can stall a scan.
inline constexpr std::chrono::seconds kYaraScanTimeout{30};

// Files of the data folder that the program reads whole (the settings, the reports, the update
// and rule-package records, vault records, pid files) are refused beyond this size as damaged.
// Each holds at most a few hundred kilobytes when sound; reading a larger one whole would cost
// many times its size as a JSON tree. Signature databases and the index are not bound by it.
inline constexpr uint64_t kMaxDataFileBytes = 16ull * 1024 * 1024;

}  // namespace brackwen
