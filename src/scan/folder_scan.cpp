#include "scan/folder_scan.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/utf8.h"
#include "base/version.h"
#include "platform/dir_walk.h"
#include "platform/local_disks.h"
#include "platform/paths.h"
#include "scan/file_list.h"
#include "scan/scan_worker.h"

namespace brackwen {
namespace {

constexpr size_t kMaxUnreadableSamples = 20;

struct Listing {
  FileList files;
  uint64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_samples;
  std::vector<ScanRoot> roots;
};

void list_roots(const std::vector<std::filesystem::path>& roots, const ScanOptions& options,
                ScanProgress& progress, Listing& listing) {
  WalkOptions walk = skip_walk_options(options.skip);
  std::optional<LocalDisks> disks;
  if (options.local_disks_only) {
    disks = LocalDisks::of_running_system();
    walk.enters_file_system = [&disks](uint64_t device) { return disks->holds(device); };
  }
  for (const auto& root : roots) {
    bool at_root = true;
    const bool finished = walk_tree(root, walk, [&](const WalkEntry& entry) {
      if (progress.cancel.load()) return WalkStep::kStop;
      // The walk reports its root first, unless the root is left out or missing.
      if (std::exchange(at_root, false) && !entry.error && entry.path == root) {
        listing.roots.push_back({root, entry.identity});
      }
      if (entry.kind == FileKind::kRegular) {
        listing.files.add(entry.path.native(),
                          {.identity = entry.identity, .followed_link = entry.followed_link});
        progress.found.fetch_add(1);
      } else if (entry.error && !entry.not_found) {
        ++listing.unreadable_folders;
        if (listing.unreadable_samples.size() < kMaxUnreadableSamples) {
          listing.unreadable_samples.push_back(
              fmt::format("{}: {}", display(entry.path), entry.error->full_text()));
        }
      }
      return WalkStep::kContinue;
    });
    if (!finished) return;
  }
}

// What the handled files add to the report: their counts, and the results worth reporting with
// their places in the list. Each piece of work keeps its own for its files; the fold puts them
// together in the list's order. Clean files leave nothing but counts.
struct Tally {
  uint64_t scanned = 0;
  uint64_t skipped = 0;
  uint64_t bytes_scanned = 0;
  std::vector<std::pair<size_t, FileResult>> reported;

  void add(Tally&& other) {
    scanned += other.scanned;
    skipped += other.skipped;
    bytes_scanned += other.bytes_scanned;
    std::ranges::move(other.reported, std::back_inserter(reported));
  }
};

bool worth_reporting(const FileResult& result) {
  return !result.detections.empty() || result.error || result.allowlisted;
}

// The workers of finished pieces of work, for the next ones; a piece of work holds its worker
// alone. A worker is kept for reuse because making its YARA scanner from a large rule set is
// costly; one without the scanner it should have is not, so that the next piece of work tries
// to make one again.
class WorkerPool {
 public:
  WorkerPool(const ScanEngines& engines, const ScanWorkerOptions& options)
      : engines_(engines), options_(options) {}

  ScanWorker take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        ScanWorker worker = std::move(idle_.back());
        idle_.pop_back();
        return worker;
      }
    }
    return ScanWorker(engines_, options_);
  }

  void give_back(ScanWorker worker) {
    if (worker.yara_missing()) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(worker));
  }

 private:
  const ScanEngines& engines_;
  const ScanWorkerOptions options_;
  std::mutex mutex_;
  std::vector<ScanWorker> idle_;  // guarded by mutex_
};

// The files found over the large-file size while the scan runs. They are scanned one at a time
// anyway (each spreads its digests and body matching over the pool), so the worker that finds
// one while none is being scanned scans it and every one found meanwhile, and no two workers of
// the scan meet at the large-file lock.
class LargeFileQueue {
 public:
  // Adds the file at `position`; true when the caller is to scan the queue now.
  bool add(size_t position) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(position);
    if (scanning_) return false;
    scanning_ = true;
    return true;
  }

  // The next file for the worker scanning the queue; none when it is empty, and then the next
  // file added makes its finder the one that scans.
  std::optional<size_t> next() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      scanning_ = false;
      return std::nullopt;
    }
    const size_t position = waiting_.front();
    waiting_.pop_front();
    return position;
  }

 private:
  std::mutex mutex_;
  std::deque<size_t> waiting_;  // guarded by mutex_
  bool scanning_ = false;       // guarded by mutex_
};

// A file that is no longer what the walk listed is passed over like the walk passes over links:
// it counts as handled for the progress only, and leaves no trace in the report. A file over
// the large-file size is passed back unread when the worker's large-file rule says so (false);
// it is then not handled yet. Otherwise true, with the file in `tally` unless the scan was
// cancelled before it began.
bool scan_file_task(const FileList& files, size_t position, const ScanOptions& options,
                    ScanProgress& progress, ScanWorker& worker, Tally& tally) {
  if (progress.cancel.load()) return true;
  const std::string_view path = files.path(position);
  progress.set_current(path);
  if (options.before_each_file) options.before_each_file(path);
  PathScan scan = worker.scan_listed(std::filesystem::path(path), files.seen(position));
  if (scan.large) return false;
  progress.done.fetch_add(1);
  if (scan.changed) return true;
  if (!scan.result.detections.empty()) progress.infected.fetch_add(1);
  if (scan.scanned) {
    progress.bytes.fetch_add(scan.result.size);
    ++tally.scanned;
    tally.bytes_scanned += scan.result.size;
  } else {
    ++tally.skipped;
  }
  if (worth_reporting(scan.result)) tally.reported.emplace_back(position, std::move(scan.result));
  return true;
}

// Scans the files of the list in parallel, each piece of work with one worker; the large ones go
// through the LargeFileQueue. The reported results come in the order of the list.
Tally scan_listed(const FileList& files, const ScanEngines& engines, const ScanOptions& options,
                  ScanProgress& progress) {
  WorkerPool workers(engines, {.max_file_bytes = options.max_file_bytes,
                               .yara_timeout = options.yara_timeout,
                               .cancel = &progress.cancel,
                               .pass_back_large = true});
  LargeFileQueue large;
  std::mutex total_mutex;
  Tally total;  // guarded by total_mutex
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, files.size()), [&](const tbb::blocked_range<size_t>& chunk) {
        ScanWorker worker = workers.take();
        Tally tally;
        for (size_t i = chunk.begin(); i != chunk.end(); ++i) {
          if (scan_file_task(files, i, options, progress, worker, tally) || !large.add(i)) continue;
          worker.set_pass_back_large(false);
          while (const auto position = large.next())
            scan_file_task(files, *position, options, progress, worker, tally);
          worker.set_pass_back_large(true);
        }
        workers.give_back(std::move(worker));
        std::lock_guard lock(total_mutex);
        total.add(std::move(tally));
      });
  std::ranges::sort(total.reported, {}, &std::pair<size_t, FileResult>::first);
  return total;
}

}  // namespace

std::optional<std::filesystem::path> ScanProgress::current() const {
  std::lock_guard lock(current_mutex_);
  if (!current_) return std::nullopt;
  return std::filesystem::path(*current_);
}

void ScanProgress::set_current(std::string_view path) {
  std::lock_guard lock(current_mutex_);
  current_ = path;  // into the text's storage of the file before, mostly without allocating
}

ScanReport scan_roots(const ScanEngines& engines, const std::vector<std::filesystem::path>& roots,
                      const ScanOptions& options, ScanProgress& progress) {
  const auto start = std::chrono::steady_clock::now();
  ScanReport report{.version = std::string(kVersion), .started_unix = unix_now()};

  progress.listing.store(true);
  Listing listing;
  list_roots(roots, options, progress, listing);
  listing.files.sort();
  progress.listing.store(false);

  Tally tally = scan_listed(listing.files, engines, options, progress);

  report.engines = describe_engines(engines);
  report.cancelled = progress.cancel.load();
  report.unreadable_folders = listing.unreadable_folders;
  report.unreadable_samples = std::move(listing.unreadable_samples);
  // Nothing is kept only in the cloud on this system, so cloud_only stays 0.
  report.left_out = options.skip;
  report.roots = std::move(listing.roots);
  report.files_scanned = tally.scanned;
  report.files_skipped = tally.skipped;
  report.bytes_scanned = tally.bytes_scanned;
  report.results.reserve(tally.reported.size());
  for (auto& [position, result] : tally.reported) {
    if (!result.detections.empty()) ++report.infected;
    if (result.error) ++report.errors;
    report.results.push_back(std::move(result));
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace brackwen
