// ScanWorker: what one thread of a scan holds while it scans file after file, and the choice
// of how each file is opened and read.
//
// A worker is made from the shared, immutable engine set and the scan's options. It owns the
// YARA scanner (made once, with the worker: making one from a large rule set is costly), the
// buffer small files are read into (so that they cost no allocation or mapping each; it stays a
// few MiB whatever is scanned), and the large-file rule: whether a file over kLargeFileBytes is
// scanned under large_file_lock() or passed back unread for the caller to scan apart.
//
// Each file scan opens the file in one of three ways (examined by path, as a walk listed it, or
// beneath a held folder), then chooses its reader: a file over kLargeFileBytes is read in
// pieces (piece_scan.h) unless YARA needs all of its bytes at once; any other, or one that
// changed while read in pieces, is read whole (whole_scan.h). The engines run in the order of
// engine_steps.h.
//
// Thread-compatible: one thread at a time uses a worker; a worker may move to another thread
// between scans. The engine set is shared by any number of workers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/limits.h"
#include "platform/file_reader.h"
#include "platform/held_folder.h"
#include "platform/page_buffer.h"
#include "report/detection.h"
#include "scan/engine_steps.h"
#include "scan/file_list.h"
#include "scan/scan_engines.h"
#include "yara/yara_engine.h"

namespace brackwen {

struct PathScan {
  FileResult result;
  bool scanned = false;  // the file's bytes went through the engines
  // The path no longer names the file the walk listed (see ListedFile), or leads through a
  // link (scan_beneath): nothing was read, and the file is to be passed over as the walk
  // passes over links and other objects.
  bool changed = false;
  // The file is over kLargeFileBytes and was passed back unread (the worker's large-file rule
  // says so): nothing else is set.
  bool large = false;
};

struct ScanWorkerOptions {
  uint64_t max_file_bytes = kMaxScanFileBytes;           // larger files are skipped unread
  std::chrono::seconds yara_timeout = kYaraScanTimeout;  // per file, for the worker's scanner
  // The scan's stop flag, or null for none. Once it is set, the body signatures stop matching
  // and a file gets their error instead of a clean answer. Must outlive the worker.
  const std::atomic<bool>* cancel = nullptr;
  // A file over kLargeFileBytes is passed back unread (PathScan::large) instead of being
  // scanned under large_file_lock(); see ScanWorker::set_pass_back_large.
  bool pass_back_large = false;
};

class ScanWorker {
 public:
  // A worker over `engines`, which must outlive it. When the set has YARA rules, the scanner
  // is made now; when it cannot be made, the worker keeps the reason (yara_missing()), and
  // every file it scans carries "yara: {why}" as its error unless it has another, so that a
  // missing YARA step never reads as clean. Making a new worker tries again.
  ScanWorker(const ScanEngines& engines, const ScanWorkerOptions& options);

  ScanWorker(ScanWorker&&) noexcept = default;
  ScanWorker& operator=(ScanWorker&&) noexcept = default;
  ScanWorker(const ScanWorker&) = delete;
  ScanWorker& operator=(const ScanWorker&) = delete;

  // Scans the regular file at `path` (links followed). A file whose size cannot be read, that
  // is not a regular file, or that cannot be read gets the system's error text as its `error`;
  // one larger than the options' max_file_bytes gets "skipped: larger than {} MB" and is not
  // read. An engine that failed on the bytes (body signatures, YARA) gives the file an error
  // but it still counts as scanned. Never reads more than max_file_bytes, even from a file
  // that grows meanwhile. The size reported is the one the file was examined with.
  PathScan scan_file(const std::filesystem::path& path);

  // As scan_file, for a file a walk listed: the path is opened without following a link
  // (unless the walk followed it, as it does a root) and only the object the walk saw is read;
  // a path that now names something else gives `changed` and nothing else.
  PathScan scan_listed(const std::filesystem::path& path, const ListedFile& listed);

  // As scan_file, for the regular file at `path` beneath the held folder `folder` (a path at or
  // below the folder's path), reached without following any link on the way (see
  // held_folder.h). A path that leads through a link or to anything but a regular file gives
  // `changed` and nothing else: nothing reached through a link is read.
  PathScan scan_beneath(const HeldFolder& folder, const std::filesystem::path& path);

  // Runs every engine step over `bytes`, YARA included when the worker has a scanner; without
  // one although there are rules, the outcome (unless allow-listed) has "yara: {why}" as its
  // last error.
  ScanOutcome scan_bytes(std::span<const std::byte> bytes);

  // Whether files over kLargeFileBytes are passed back unread from now on.
  void set_pass_back_large(bool pass_back) { pass_back_large_ = pass_back; }

  // The "yara: {why}" of a scanner that could not be made although there are rules; none when
  // the worker has its scanner or the set has no rules.
  const std::optional<std::string>& yara_missing() const { return yara_missing_; }

 private:
  void scan_opened(FileReader& reader, std::unique_lock<std::mutex> large, PathScan& scan);

  const ScanEngines* engines_;  // borrowed, never null
  uint64_t max_file_bytes_;
  const std::atomic<bool>* cancel_;
  bool pass_back_large_;
  std::optional<YaraScanner> yara_;
  std::optional<std::string> yara_missing_;
  PageBuffer buffer_;  // small files are read into it, one after another
};

}  // namespace brackwen
