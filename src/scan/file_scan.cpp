#include "scan/file_scan.h"

#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <memory>
#include <mutex>

#include "base/limits.h"
#include "ndb/body_match.h"
#include "platform/file_info.h"
#include "platform/file_reader.h"
#include "platform/page_buffer.h"
#include "scan/file_scan.h"
#include "scan/large_file_lock.h"
#include "scan/pe_sections.h"
#include "scan/test_file.h"

namespace brackwen {
namespace {

constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

struct FileBytes {
  PageBuffer buffer;
  size_t size = 0;

  std::span<const std::byte> view() const { return buffer.bytes().first(size); }
};

std::string too_large_text(uint64_t max_file_bytes) {
  return fmt::format("skipped: larger than {} MB", max_file_bytes / kBytesPerMegabyte);
}

// The opened file, or none when it is no longer the listed one.
Result<std::optional<FileReader>> open_to_scan(const std::filesystem::path& path,
                                               const ListedFile* listed) {
  if (listed != nullptr)
    return FileReader::open_listed(path, listed->identity, listed->followed_link);
  auto reader = FileReader::open(path);
  if (!reader) return fail(reader.error());
  return std::optional<FileReader>(std::move(*reader));
}

// Reads at most the size the opened file had and never more than `max_file_bytes`, taking the
// large-file lock into `large` when the opened file turns out larger than the stat said. None
// when the path no longer names the listed file.
Result<std::optional<FileBytes>> read_bounded(const std::filesystem::path& path,
                                              const ListedFile* listed, uint64_t max_file_bytes,
                                              std::unique_lock<std::mutex>& large) {
  auto reader = open_to_scan(path, listed);
  if (!reader) return fail(reader.error());
  if (!*reader) return std::nullopt;
  const uint64_t size = (*reader)->size();
  if (size > max_file_bytes) return fail(Error(too_large_text(max_file_bytes)));
  if (size > kLargeFileBytes && !large.owns_lock()) large = std::unique_lock(large_file_lock());
  auto buffer = PageBuffer::allocate(static_cast<size_t>(size));
  if (!buffer) return fail(buffer.error());
  FileBytes bytes{.buffer = std::move(*buffer)};
  auto got = (*reader)->read_full(bytes.buffer.bytes());
  if (!got) return fail(got.error());
  bytes.size = *got;
  return std::optional<FileBytes>(std::move(bytes));
}

const std::array<uint8_t, 32>& test_file_sha256() {
  static const std::array<uint8_t, 32> digest =
      digest_buffer(std::as_bytes(std::span(kTestFileContents))).sha256;
  return digest;
}

std::string yara_detail(const YaraMatch& match) {
  std::string detail = fmt::format("yara {}", match.name_space);
  if (match.author) detail += fmt::format(" \u00b7 author: {}", *match.author);
  if (match.license) detail += fmt::format(" \u00b7 license: {}", *match.license);
  if (match.reference) detail += fmt::format(" \u00b7 ref: {}", *match.reference);
  return detail;
}

void add_own_hash_hits(const ScanEngines& engines, const FileDigests& digests,
                       std::vector<Detection>& detections) {
  for (const DigestHit& hit : lookup_file_hashes(engines.hash_lists, digests)) {
    detections.push_back({.engine = EngineKind::kHashList,
                          .name = std::string(hit.name),
                          .detail = std::string(hit.source)});
  }
  if (digests.sha256 == test_file_sha256()) {
    detections.push_back({.engine = EngineKind::kHashList,
                          .name = std::string(kTestFileDetectionName),
                          .detail = std::string(kTestFileDetectionDetail)});
  }
}

// The allow-list entry that clears the file: the first hit, SHA-256 before SHA-1 before MD5.
std::optional<std::string> allow_list_entry(const SignatureDb& db, const FileDigests& digests) {
  const std::vector<DigestHit> hits = lookup_file_hashes(db.good, digests);
  if (hits.empty()) return std::nullopt;
  return fmt::format("{} ({})", hits.front().name, hits.front().source);
}

using BodyMatch = Result<std::vector<std::string>>;

// The ClamAV file-hash, section-hash and body-signature steps, the body signatures' matches
// given; returns the body matcher's failure, if any.
std::optional<std::string> add_clamav_hits(const SignatureDb& db, std::span<const std::byte> bytes,
                                           const FileDigests& digests, BodyMatch body,
                                           std::vector<Detection>& detections) {
  for (const DigestHit& hit : lookup_file_hashes(db.bad, digests)) {
    detections.push_back({.engine = EngineKind::kClamav,
                          .name = std::string(hit.name),
                          .detail = fmt::format("ClamAV {}", hit.source)});
  }
  for (auto& [name, source] : match_section_hashes(db, bytes)) {
    detections.push_back({.engine = EngineKind::kClamavSection,
                          .name = std::move(name),
                          .detail = fmt::format("ClamAV {} (PE section)", source)});
  }
  if (!body) return fmt::format("body signatures: {}", body.error().full_text());
  for (std::string& name : *body) {
    detections.push_back(
        {.engine = EngineKind::kClamavBody, .name = std::move(name), .detail = "ClamAV ndb"});
  }
  return std::nullopt;
}

// The digests of `bytes` and, with a database, the matches of its body signatures. A large
// buffer (one of the large files, scanned one at a time) has both computed side by side on the
// pool; the matches are then wasted only for an allow-listed file. Isolated, so that a waiting
// thread never takes up another file's scan, which could wait for the large-file lock.
std::pair<FileDigests, std::optional<BodyMatch>> digests_and_body(const SignatureDb* db,
                                                                  std::span<const std::byte> bytes,
                                                                  const std::atomic<bool>* cancel) {
  if (db == nullptr || bytes.size() <= kLargeFileBytes) return {digest_buffer(bytes), std::nullopt};
  FileDigests digests;
  std::optional<BodyMatch> body;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke([&] { digests = digest_buffer(bytes); },
                         [&] { body.emplace(match_body_signatures(db->body, bytes, cancel)); });
  });
  return {digests, std::move(body)};
}

// The YARA step; on failure the error is returned and no YARA detection is added.
std::optional<std::string> add_yara_hits(YaraScanner& scanner, std::span<const std::byte> bytes,
                                         std::vector<Detection>& detections) {
  auto matches = yara_scan_bytes(scanner, bytes);
  if (!matches) return fmt::format("yara: {}", matches.error().full_text());
  for (const YaraMatch& match : *matches) {
    detections.push_back(
        {.engine = EngineKind::kYara, .name = match.rule, .detail = yara_detail(match)});
  }
  return std::nullopt;
}

}  // namespace

std::vector<DigestHit> lookup_file_hashes(const DigestSet& set, const FileDigests& digests) {
  std::vector<DigestHit> hits;
  set.lookup_sha256(digests.sha256, digests.size, hits);
  set.lookup_sha1(digests.sha1, digests.size, hits);
  set.lookup_md5(digests.md5, digests.size, hits);
  return hits;
}

std::vector<std::pair<std::string, std::string>> match_section_hashes(
    const SignatureDb& database, std::span<const std::byte> bytes) {
  std::vector<std::pair<std::string, std::string>> found;
  if (database.sections.distinct() == 0) return found;
  const auto sections = pe_sections(bytes);
  if (!sections) return found;
  std::vector<DigestHit> hits;
  for (const PeSection& section : *sections) {
    // One pass gives all three digests; section hashes are rare enough that computing a kind
    // the set may not hold costs less than a second pass would.
    const FileDigests digests = digest_buffer(section);
    hits.clear();
    database.sections.lookup_md5(digests.md5, section.size(), hits);
    database.sections.lookup_sha1(digests.sha1, section.size(), hits);
    database.sections.lookup_sha256(digests.sha256, section.size(), hits);
    for (const DigestHit& hit : hits) found.emplace_back(hit.name, hit.source);
  }
  return found;
}

void dedupe_detections(std::vector<Detection>& detections) {
  auto same = [](const Detection& kept, const Detection& next) {
    return kept.engine == next.engine && kept.name == next.name;
  };
  auto end = std::unique(detections.begin(), detections.end(), same);
  detections.erase(end, detections.end());
}

ScanOutcome scan_bytes(const ScanEngines& engines, std::span<const std::byte> bytes,
                       YaraScanner* scanner, const std::atomic<bool>* cancel) {
  const SignatureDb* db = engines.clamav ? &*engines.clamav : nullptr;
  auto [digests, body] = digests_and_body(db, bytes, cancel);
  ScanOutcome outcome{.digests = digests};
  if (db != nullptr) {
    outcome.allowlisted = allow_list_entry(*db, outcome.digests);
    if (outcome.allowlisted) return outcome;
  }
  add_own_hash_hits(engines, outcome.digests, outcome.detections);
  if (db != nullptr) {
    if (!body) body.emplace(match_body_signatures(db->body, bytes, cancel));
    outcome.body_error =
        add_clamav_hits(*db, bytes, outcome.digests, std::move(*body), outcome.detections);
  }
  if (scanner != nullptr) outcome.yara_error = add_yara_hits(*scanner, bytes, outcome.detections);
  dedupe_detections(outcome.detections);
  return outcome;
}

PathScan scan_path(const ScanEngines& engines, const std::filesystem::path& path,
                   YaraScanner* scanner, uint64_t max_file_bytes, const ListedFile* listed,
                   const std::atomic<bool>* cancel) {
  PathScan scan{.result = {.path = path}};
  FileResult& result = scan.result;
  auto info = file_info(path, /*follow_links=*/listed == nullptr || listed->followed_link);
  if (!info) {
    result.error = info.error().full_text();
    return scan;
  }
  if (info->kind != FileKind::kRegular) {
    if (listed != nullptr) {
      scan.changed = true;
    } else {
      result.error = "not a regular file";
    }
    return scan;
  }
  result.size = info->size;
  if (info->size > max_file_bytes) {
    result.error = too_large_text(max_file_bytes);
    return scan;
  }
  std::unique_lock<std::mutex> large;
  if (info->size > kLargeFileBytes) large = std::unique_lock(large_file_lock());
  auto bytes = read_bounded(path, listed, max_file_bytes, large);
  if (!bytes) {
    result.error = bytes.error().full_text();
    return scan;
  }
  if (!*bytes) {
    scan = PathScan{.result = {.path = path}, .changed = true};
    return scan;
  }
  ScanOutcome outcome = scan_bytes(engines, (*bytes)->view(), scanner, cancel);
  result.sha256 = to_hex(outcome.digests.sha256);
  result.detections = std::move(outcome.detections);
  result.allowlisted = std::move(outcome.allowlisted);
  if (outcome.body_error && outcome.yara_error) {
    result.error = fmt::format("{}; {}", *outcome.body_error, *outcome.yara_error);
  } else {
    result.error =
        outcome.body_error ? std::move(outcome.body_error) : std::move(outcome.yara_error);
  }
  scan.scanned = true;
  return scan;
}

}  // namespace brackwen
