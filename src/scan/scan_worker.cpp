#include "scan/scan_worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "platform/file_status.h"
#include "scan/large_file_lock.h"
#include "scan/piece_scan.h"
#include "scan/whole_scan.h"

namespace brackwen {
namespace {

constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

// A large file read without YARA goes through the engines in pieces of this size, so that a
// piece and the few bytes carried in front of it fill a buffer of 4 MiB.
constexpr size_t kLargeFilePieceBytes = 4 * 1024 * 1024 - 64 * 1024;

constexpr std::string_view kIndexDamagedText =
    "the signature index file shrank while in use; the ClamAV hash signatures could not be "
    "checked";

// Whether a mapped set of `db` read its index file cut short (by another program) since it was
// mapped; its look-ups can no longer be trusted to have found every entry.
bool index_damaged(const SignatureDb& db) {
  return db.bad.damaged() || db.sections.damaged() || db.good.damaged();
}

std::string too_large_text(uint64_t max_file_bytes) {
  return fmt::format("skipped: larger than {} MB", max_file_bytes / kBytesPerMegabyte);
}

// What the path of a listed file that could not be opened names now, as a scan that examined
// it before opening would have told: the file is no longer the listed one, too large, or the
// open's error stands, with the size the file has.
void describe_unopened(const std::filesystem::path& path, const ListedFile& listed,
                       uint64_t max_file_bytes, const Error& open_error, PathScan& scan) {
  auto info = file_status(path, listed.followed_link);
  if (!info) {
    scan.result.error = info.error().full_text();
  } else if (info->kind != FileKind::kRegular) {
    scan.changed = true;
  } else {
    scan.result.size = info->size;
    scan.result.error =
        info->size > max_file_bytes ? too_large_text(max_file_bytes) : open_error.full_text();
  }
}

// Whether open_file() refused the path under `policy` because it no longer names the regular file
// a walk or a watch saw there: it is a link now (a link the policy follows is no refusal), not a
// regular file, or another object.
bool is_not_the_file_seen(const Error& error, OpenPolicy policy) {
  if (error.os_code() == ELOOP) return policy != OpenPolicy::kFollowLinks;
  return error.kind() == ErrorKind::kNotTheFileAsked;
}

// The outcome's findings and errors in the file's result.
void take_outcome(const ScanEngines& engines, ScanOutcome&& outcome, FileResult& result) {
  result.sha256 = to_hex(outcome.digests.sha256);
  result.detections = std::move(outcome.detections);
  result.allowlisted = std::move(outcome.allowlisted);
  std::vector<std::string> errors;
  // Asked after the look-ups: one that read a cut-short index may have missed an entry.
  if (engines.clamav && index_damaged(*engines.clamav)) errors.emplace_back(kIndexDamagedText);
  errors.insert(errors.end(), std::make_move_iterator(outcome.errors.begin()),
                std::make_move_iterator(outcome.errors.end()));
  if (!errors.empty()) result.error = fmt::format("{}", fmt::join(errors, "; "));
}

}  // namespace

ScanWorker::ScanWorker(const ScanEngines& engines, const ScanWorkerOptions& options)
    : engines_(&engines),
      max_file_bytes_(options.max_file_bytes),
      cancel_(options.cancel),
      pass_back_large_(options.pass_back_large) {
  if (!engines.yara || !engines.yara->rules) return;
  Result<YaraScanner> made = YaraScanner::create(engines.yara->rules, options.yara_timeout);
  if (made) {
    yara_.emplace(*std::move(made));
  } else {
    yara_missing_ = fmt::format("yara: {}", made.error().full_text());
  }
}

PathScan ScanWorker::scan_file(const std::filesystem::path& path) {
  PathScan scan{.result = {.path = path}};
  FileResult& result = scan.result;
  auto info = file_status(path, /*follow_links=*/true);
  if (!info) {
    result.error = info.error().full_text();
    return scan;
  }
  if (info->kind != FileKind::kRegular) {
    result.error = "not a regular file";
    return scan;
  }
  result.size = info->size;
  if (info->size > max_file_bytes_) {
    result.error = too_large_text(max_file_bytes_);
    return scan;
  }
  std::unique_lock<std::mutex> large;
  if (info->size > kLargeFileBytes) large = std::unique_lock(large_file_lock());
  auto reader = open_file(path, OpenPolicy::kFollowLinks);
  if (!reader) {
    result.error = reader.error().full_text();
    return scan;
  }
  const uint64_t examined_size = result.size;
  scan_opened(*reader, std::move(large), scan);
  if (!scan.large) scan.result.size = examined_size;
  return scan;
}

PathScan ScanWorker::scan_listed(const std::filesystem::path& path, const ListedFile& listed) {
  PathScan scan{.result = {.path = path}};
  // A listed file is known to have been a regular file; it is examined only once opened.
  const OpenPolicy policy =
      listed.followed_link ? OpenPolicy::kFollowLinks : OpenPolicy::kNoLinkAtLastStep;
  auto reader = open_file(path, policy, {.expected = listed.identity});
  if (!reader && !is_not_the_file_seen(reader.error(), policy)) {
    describe_unopened(path, listed, max_file_bytes_, reader.error(), scan);
  } else if (!reader) {
    scan.changed = true;
  } else {
    scan_opened(*reader, {}, scan);
  }
  return scan;
}

PathScan ScanWorker::scan_beneath(const HeldFolder& folder, const std::filesystem::path& path) {
  PathScan scan{.result = {.path = path}};
  const std::optional<std::filesystem::path> relative = path_below(folder.path(), path);
  if (!relative) {
    scan.changed = true;
    return scan;
  }
  auto reader = open_file(*relative, OpenPolicy::kBeneathHeldFolder, {.beneath = &folder});
  if (!reader && !is_not_the_file_seen(reader.error(), OpenPolicy::kBeneathHeldFolder)) {
    scan.result.error = reader.error().full_text();
  } else if (!reader) {
    scan.changed = true;
  } else {
    scan_opened(*reader, {}, scan);
  }
  return scan;
}

ScanOutcome ScanWorker::scan_bytes(std::span<const std::byte> bytes) {
  ScanOutcome outcome = scan_in_memory(*engines_, bytes, yara_ ? &*yara_ : nullptr, cancel_);
  if (!outcome.allowlisted && yara_missing_) outcome.errors.push_back(*yara_missing_);
  return outcome;
}

// The steps after the open, which every way of opening a file shares: the size limit, the
// large-file rule, the choice of reader, and the outcome into `scan`. `large` holds
// large_file_lock() when the caller took it already.
void ScanWorker::scan_opened(FileReader& reader, std::unique_lock<std::mutex> large,
                             PathScan& scan) {
  FileResult& result = scan.result;
  const uint64_t size = reader.status().size;
  result.size = size;
  result.identity = reader.status().identity;
  if (size > max_file_bytes_) {
    result.error = too_large_text(max_file_bytes_);
    return;
  }
  if (size > kLargeFileBytes && !large.owns_lock()) {
    if (pass_back_large_) {
      scan = PathScan{.result = {.path = result.path}, .large = true};
      return;
    }
    large = std::unique_lock(large_file_lock());
  }
  // A large file is never held whole, unless YARA needs all of its bytes at once. One that
  // changed while it was read in pieces is read again whole, so that its answer is that of one
  // read.
  std::optional<ScanOutcome> outcome;
  if (!yara_ && size > kLargeFileBytes)
    outcome = scan_in_pieces(*engines_, reader, kLargeFilePieceBytes, cancel_);
  if (!outcome) {
    auto bytes = read_whole(reader, buffer_);
    if (!bytes) {
      result.error = bytes.error().full_text();
      return;
    }
    outcome = scan_in_memory(*engines_, bytes->view, yara_ ? &*yara_ : nullptr, cancel_);
  }
  take_outcome(*engines_, std::move(*outcome), result);
  scan.scanned = true;
  // A file scanned without the YARA step it should have had says why, unless it has an error.
  if (yara_missing_ && !result.error) result.error = yara_missing_;
}

}  // namespace brackwen
