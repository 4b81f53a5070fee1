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

// Files of the data folder that the program reads whole (the settings, the run history, the
// update and rule-package records, vault records, pid files) are refused beyond this size as
// damaged. Each holds at most a few hundred kilobytes when sound; reading a larger one whole
// would cost many times its size as a JSON tree. Signature databases, the index and the last
// scan's report are not bound by it.
inline constexpr uint64_t kMaxDataFileBytes = 16ull * 1024 * 1024;

// The last scan's report (reports/last-scan.json) is refused beyond this size as damaged. It
// holds one result per file with a detection or an error, however many, 250 to 400 bytes each:
// a full scan by an ordinary user meets tens of thousands of unreadable files (60,000 wrote
// 23 MB). 1 GiB holds some three million such results, more than a full scan of a desktop
// system lists. The reader takes the results one at a time instead of as one JSON tree, so it
// needs less memory than the scan needed to write the same report (the report, its tree and
// its text at once).
inline constexpr uint64_t kMaxReportFileBytes = 1024ull * 1024 * 1024;

}  // namespace brackwen
