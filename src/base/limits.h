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

}  // namespace brackwen
