// Scanning folders with the resident ClamAV daemon, and merging what it found into results.
//
// resident_multiscan() asks the daemon to scan each root and keeps only what it can trust: a hit
// counts only when its path, resolved, lies inside the root that was scanned and outside the
// skip list, so a reply can never name a file elsewhere (for the vault to move). The daemon's
// per-file error lines are counted, not dropped. Thread-safe; nothing is kept between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "scan/detection.h"

namespace brackwen {

// The detail text of every detection of the daemon.
inline constexpr std::string_view kResidentDetail = "official engine (resident)";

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

// One MULTISCAN reply split into its lines: the FOUND lines as (reported path, signature name),
// and the number of ERROR lines. Lines are the NUL-separated pieces trimmed of white space; a
// FOUND line is split at its last ": " and skipped without one; other lines are ignored.
struct MultiscanReply {
  std::vector<std::pair<std::string, std::string>> found;
  uint64_t errors = 0;
};
MultiscanReply parse_multiscan_reply(std::string_view reply);

// Asks the daemon on `port` to scan each of `roots`, in order, each by its canonical path, and
// waits as long as each scan takes (there is no limit on a quiet daemon). `skip` lists paths
// whose hits are dropped (a hit is tested in its reported and its resolved form). When `cancel`
// turns true, the reply being read is abandoned, no further root is sent, and the result says
// cancelled, with what came before. Fails, dropping the hits of earlier roots, when a root
// cannot be resolved (message: the root's path; cause: the system's error) or a command fails.
// `cancel` may be null; it is borrowed for the call.
Result<ResidentScan> resident_multiscan(uint16_t port, std::span<const std::filesystem::path> roots,
                                        std::span<const std::filesystem::path> skip,
                                        const std::atomic<bool>* cancel);

// Merges `hits` into `results`: each hit path, resolved (or unchanged when it cannot be), goes
// to the first result whose resolved path equals it, else to a new result appended at the end
// (the reported path, size 0, no digest). Returns how many results gained their first detection
// (the number to add to a report's infected count).
uint64_t merge_resident_hits(const ResidentHits& hits, std::vector<FileResult>& results);

}  // namespace brackwen
