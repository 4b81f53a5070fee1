// Scanning folders with the resident ClamAV daemon, and merging what it found into results.
//
// resident_multiscan() asks the daemon to scan each root and keeps only what it can trust: a hit
// counts only when its path, resolved, lies inside the root that was scanned and outside the
// skip list, so a reply can never name a file elsewhere (for the vault to move). The daemon's
// per-file error lines are counted, not dropped. The reply is read as a stream and cut into its
// lines as they arrive; only the hits are kept, within the bounds below, so the memory a scan
// takes does not grow with what the daemon sends. Thread-safe; nothing is kept between calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clamd/resident_client.h"
#include "report/detection.h"

namespace brackwen {

// The detail text of every detection of the daemon.
inline constexpr std::string_view kResidentDetail = "official engine (resident)";

// Why a pass is not complete when the daemon went away in the middle of it.
inline constexpr std::string_view kResidentStoppedDuringScan = "the engine stopped during the scan";

// What a multi-scan keeps of the daemon's reply, at most. A reply line names one path (at most
// 4096 bytes on Linux) and a signature name, so a longer line is not a line the daemon writes.
// The two bounds on the hits keep them, with their bookkeeping, within a few MiB; a folder with
// more infected files than that is a collection of samples, not a user's folder.
inline constexpr std::size_t kMaxResidentLineBytes = 8 * 1024;
inline constexpr std::size_t kMaxResidentHits = 20'000;
inline constexpr std::size_t kMaxResidentHitBytes = 2 * 1024 * 1024;  // of their reply lines

// Reported path (as the daemon wrote it) → its detections, in reply order; ordered by path
// component by component.
using ResidentHits = std::map<std::filesystem::path, std::vector<Detection>>;

struct ResidentScan {
  ResidentHits hits;
  // Items the daemon reported it could not scan (its "... ERROR" lines).
  uint64_t unscanned = 0;
  // The cancel flag ended the pass; `hits` and `unscanned` hold what came before.
  bool cancelled = false;
};

// What one line of a MULTISCAN reply says. The line is trimmed of white space; a line ending
// in " FOUND" is split at its last ": " into the reported path and the signature name (and is
// kOther without one); a line ending in " ERROR" is kError; every other line is kOther.
struct MultiscanLine {
  enum class Kind { kFound, kError, kOther };
  Kind kind = Kind::kOther;
  std::string_view path;  // kFound only; views into the line
  std::string_view name;
};
MultiscanLine classify_multiscan_line(std::string_view line);

// Asks the daemon at `socket` to scan each of `roots`, in order, each by its canonical path,
// waiting for each reply as `wait` says (its silence limit on every read, its cancel flag).
// `skip` lists paths whose hits are dropped (a hit is tested in its reported and its resolved
// form). When the cancel flag turns true, the reply being read is abandoned, no further root is
// sent, and the result says cancelled, with what came before. Fails, dropping every hit, when a
// root cannot be resolved (message: the root's path; cause: the system's error), when a
// command fails (the time-out error included), with kResidentStoppedDuringScan when a reply
// ends in the middle of a line (the end of the connection is the end of a reply only after a
// line's NUL), or when the reply is too large:
//   "the engine's reply was too large: more than {kMaxResidentHits} detections",
//   "the engine's reply was too large: its detections pass {kMaxResidentHitBytes / 1 MiB} MiB",
//   "the engine's reply was too large: a detection line passes {kMaxResidentLineBytes / 1 KiB}
//   KiB".
// `wait.cancel` may be null; it is borrowed for the call.
Result<ResidentScan> resident_multiscan(const std::filesystem::path& socket,
                                        std::span<const std::filesystem::path> roots,
                                        std::span<const std::filesystem::path> skip,
                                        const ReplyWait& wait);

// Merges `hits` into `results`: each hit path, resolved (or unchanged when it cannot be), goes
// to the first result whose resolved path equals it, else to a new result appended at the end
// (the reported path, size 0, no digest). Returns how many results gained their first detection
// (the number to add to a report's infected count).
uint64_t merge_resident_hits(const ResidentHits& hits, std::vector<FileResult>& results);

}  // namespace brackwen
