// The scan of folder trees (or single files): walk the roots, list the regular files, scan
// them in parallel on the data-parallel pool, fold everything into a ScanReport.
//
// scan_roots runs on the caller's thread (the walk and the fold) and on the pool's workers
// (the files). Each piece of work the pool splits off holds a ScanWorker (scan_worker.h) of its
// own for its files, one after another. ScanProgress is the only state shared while a scan runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.h"
#include "platform/dir_walk.h"
#include "report/scan_report.h"
#include "scan/scan_engines.h"

namespace brackwen {

struct ScanOptions {
  std::vector<std::filesystem::path> skip;      // nothing at or below these is listed or entered
  uint64_t max_file_bytes = kMaxScanFileBytes;  // larger files are skipped
  std::chrono::seconds yara_timeout = kYaraScanTimeout;  // per file, for every YARA scanner
  // Folders on file systems that are not local disks of the running system (local_disks.h),
  // below a root, are neither listed nor entered.
  bool local_disks_only = false;
  // Handed every listed file, on the pool worker about to scan it, before the scan; what it
  // throws ends the scan as a throwing library would. Empty, the default, for none: only the
  // test shell sets one, to make a worker throw.
  std::function<void(std::string_view path)> before_each_file;
};

// The live counters of one scan, read by status readers and written by the scan; the cancel
// command sets `cancel` from any thread. Counters only grow; no order between them is promised.
// Thread-safe.
class ScanProgress {
 public:
  std::atomic<uint64_t> found{0};     // files listed so far
  std::atomic<uint64_t> done{0};      // files handled, scanned or not
  std::atomic<uint64_t> bytes{0};     // sizes of the files scanned (read); skipped ones are not
  std::atomic<uint64_t> infected{0};  // files handled that got a detection
  std::atomic<bool> cancel{false};    // the scan is to stop
  std::atomic<bool> listing{false};   // the roots are being walked and the list sorted

  // The file most recently begun; none before the first. The scan never clears it.
  std::optional<std::filesystem::path> current() const;
  void set_current(std::string_view path);

 private:
  mutable std::mutex current_mutex_;
  std::optional<std::string> current_;  // guarded by current_mutex_; the path's text
};

// Scans `roots` in order and reports. Never fails: missing roots yield nothing, unreadable
// folders are counted (with at most 20 samples), files that cannot be scanned are listed in the
// report's results with their error. Links below a root are never followed; a root that is a
// link is. Folders named by `options.skip` are kept out also when reached through another path.
// Results come in the order of the sorted list, whatever the number of workers.
// What a library or the memory throws on a pool worker (std::bad_alloc, a library's exception)
// ends the scan and is thrown to the caller of scan_roots once the pool has stopped.
ScanReport scan_roots(const ScanEngines& engines, const std::vector<std::filesystem::path>& roots,
                      const ScanOptions& options, ScanProgress& progress);

}  // namespace brackwen
