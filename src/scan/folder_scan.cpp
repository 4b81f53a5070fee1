#include "scan/folder_scan.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/utf8.h"
#include "base/version.h"
#include "platform/dir_walk.h"
#include "platform/paths.h"
#include "scan/file_scan.h"

namespace brackwen {
namespace {

constexpr size_t kMaxUnreadableSamples = 20;

struct ListedPath {
  std::filesystem::path path;
  ListedFile seen;
  uint64_t size = 0;  // as the walk saw it
};

struct Listing {
  std::vector<ListedPath> files;
  uint64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_samples;
};

void list_roots(const std::vector<std::filesystem::path>& roots, const ScanOptions& options,
                ScanProgress& progress, Listing& listing) {
  const WalkOptions walk = skip_walk_options(options.skip);
  for (const auto& root : roots) {
    const bool finished = walk_tree(root, walk, [&](const WalkEntry& entry) {
      if (progress.cancel.load()) return WalkStep::kStop;
      if (entry.kind == WalkEntryKind::kFile) {
        listing.files.push_back({entry.path,
                                 {.identity = entry.identity, .followed_link = entry.followed_link},
                                 entry.size});
        progress.found.fetch_add(1);
      } else if (entry.kind == WalkEntryKind::kError && !entry.not_found) {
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

// What the fold needs of each listed file; the full result is kept only when it is reported.
struct FileOutcome {
  bool handled = false;  // false: cancelled before it was begun, or no longer the listed file
  bool scanned = false;
  uint64_t size = 0;
  std::unique_ptr<FileResult> reported;
};

bool worth_reporting(const FileResult& result) {
  return !result.detections.empty() || result.error || result.allowlisted;
}

// YARA scanners made for pieces of work and handed on to later ones: making a scanner from a
// large rule set is costly, and a piece of work holds its scanner alone while it runs.
class ScannerPool {
 public:
  ScannerPool(std::shared_ptr<const YaraRuleSet> rules, std::chrono::seconds timeout)
      : rules_(std::move(rules)), timeout_(timeout) {}

  // A scanner for one piece of work: none without rules, or the reason none could be made.
  Result<std::optional<YaraScanner>> take() {
    if (!rules_) return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        YaraScanner scanner = std::move(idle_.back());
        idle_.pop_back();
        return scanner;
      }
    }
    auto made = YaraScanner::create(rules_, timeout_);
    if (!made) return fail(made.error());
    return std::optional<YaraScanner>(std::move(*made));
  }

  void give_back(std::optional<YaraScanner> scanner) {
    if (!scanner) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(*scanner));
  }

 private:
  std::shared_ptr<const YaraRuleSet> rules_;
  std::chrono::seconds timeout_;
  std::mutex mutex_;
  std::vector<YaraScanner> idle_;  // guarded by mutex_
};

// `no_scanner` is why the piece of work has no YARA scanner although there are rules; each file
// it scans then carries that as its error, so a missing YARA step never reads as clean.
// A file that is no longer what the walk listed is passed over like the walk passes over links:
// it counts as handled for the progress only, and leaves no trace in the report.
FileOutcome scan_file_task(const ListedPath& file, const ScanEngines& engines,
                           const ScanOptions& options, ScanProgress& progress, YaraScanner* scanner,
                           const Error* no_scanner) {
  if (progress.cancel.load()) return {};
  progress.set_current(file.path);
  PathScan scan =
      scan_path(engines, file.path, scanner, options.max_file_bytes, &file.seen, &progress.cancel);
  if (scan.changed) {
    progress.done.fetch_add(1);
    return {};
  }
  if (scan.scanned && no_scanner != nullptr && !scan.result.error) {
    scan.result.error = fmt::format("yara: {}", no_scanner->full_text());
  }
  progress.done.fetch_add(1);
  progress.bytes.fetch_add(scan.result.size);
  if (!scan.result.detections.empty()) progress.infected.fetch_add(1);
  FileOutcome outcome{.handled = true, .scanned = scan.scanned, .size = scan.result.size};
  if (worth_reporting(scan.result))
    outcome.reported = std::make_unique<FileResult>(std::move(scan.result));
  return outcome;
}

// One work unit: the files at `positions` of the list, in order, with one YARA scanner.
void scan_chunk_with_yara(std::span<const size_t> positions, ScannerPool& scanners,
                          const std::vector<ListedPath>& files, const ScanEngines& engines,
                          const ScanOptions& options, ScanProgress& progress,
                          std::vector<FileOutcome>& outcomes) {
  auto scanner = scanners.take();
  YaraScanner* use = scanner && *scanner ? &**scanner : nullptr;
  const Error* no_scanner = scanner ? nullptr : &scanner.error();
  for (const size_t i : positions) {
    outcomes[i] = scan_file_task(files[i], engines, options, progress, use, no_scanner);
  }
  if (scanner) scanners.give_back(std::move(*scanner));
}

// The files over the large-file size go one after another in a work unit of their own, begun
// at once beside the others: they are scanned one at a time anyway (each spreads its digests
// and body matching over the pool), so starting them early keeps them from trailing the scan,
// and no worker sits waiting for the large-file lock.
std::vector<FileOutcome> scan_listed(const std::vector<ListedPath>& files,
                                     const ScanEngines& engines, const ScanOptions& options,
                                     ScanProgress& progress) {
  std::vector<FileOutcome> outcomes(files.size());
  std::shared_ptr<const YaraRuleSet> rules;
  if (engines.yara) rules = engines.yara->rules;
  ScannerPool scanners(std::move(rules), options.yara_timeout);
  std::vector<size_t> large;
  std::vector<size_t> others;
  for (size_t i = 0; i < files.size(); ++i) {
    (files[i].size > kLargeFileBytes ? large : others).push_back(i);
  }
  tbb::parallel_invoke(
      [&] {
        if (large.empty()) return;
        scan_chunk_with_yara(large, scanners, files, engines, options, progress, outcomes);
      },
      [&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, others.size()),
                          [&](const tbb::blocked_range<size_t>& chunk) {
                            scan_chunk_with_yara(
                                std::span(others).subspan(chunk.begin(), chunk.size()), scanners,
                                files, engines, options, progress, outcomes);
                          });
      });
  return outcomes;
}

}  // namespace

WalkOptions skip_walk_options(const std::vector<std::filesystem::path>& skip) {
  WalkOptions options;
  options.leave_out = [&skip](const std::filesystem::path& path) {
    return std::ranges::any_of(skip, [&](const auto& out) { return path_is_inside(path, out); });
  };
  for (const auto& out : skip) {
    if (auto identity = file_identity(out)) options.folders_left_out.push_back(*identity);
  }
  return options;
}

bool leads_into_left_out(const WalkOptions& options, const std::filesystem::path& path) {
  if (options.folders_left_out.empty()) return false;
  Result<bool> inside = lies_within(path, options.folders_left_out);
  return !inside || *inside;
}

std::optional<std::filesystem::path> ScanProgress::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

void ScanProgress::set_current(const std::filesystem::path& path) {
  std::lock_guard lock(current_mutex_);
  current_ = path;
}

ScanReport scan_roots(const ScanEngines& engines, const std::vector<std::filesystem::path>& roots,
                      const ScanOptions& options, ScanProgress& progress) {
  const auto start = std::chrono::steady_clock::now();
  ScanReport report{.version = std::string(kVersion), .started_unix = unix_now()};

  progress.listing.store(true);
  Listing listing;
  list_roots(roots, options, progress, listing);
  std::ranges::sort(listing.files, {}, &ListedPath::path);
  progress.listing.store(false);

  std::vector<FileOutcome> outcomes = scan_listed(listing.files, engines, options, progress);

  report.engines = describe_engines(engines);
  report.cancelled = progress.cancel.load();
  report.unreadable_folders = listing.unreadable_folders;
  report.unreadable_samples = std::move(listing.unreadable_samples);
  // Nothing is kept only in the cloud on this system, so cloud_only stays 0.
  report.left_out = options.skip;
  for (FileOutcome& outcome : outcomes) {
    if (!outcome.handled) continue;
    if (outcome.scanned) {
      ++report.files_scanned;
      report.bytes_scanned += outcome.size;
    } else {
      ++report.files_skipped;
    }
    if (!outcome.reported) continue;
    if (!outcome.reported->detections.empty()) ++report.infected;
    if (outcome.reported->error) ++report.errors;
    report.results.push_back(std::move(*outcome.reported));
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace brackwen
