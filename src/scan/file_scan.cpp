#include "scan/file_scan.h"

#include <fmt/ranges.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <mutex>

#include "base/digest.h"
#include "base/hex.h"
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

// A large file read without YARA goes through the engines in pieces of this size, so that a
// piece and the few bytes carried in front of it fill a buffer of 4 MiB.
constexpr size_t kLargeFilePieceBytes = 4 * 1024 * 1024 - 64 * 1024;

// The scratch buffer of a file read in pieces holds at least this much, so that the many small
// reads (headers, windows) share one allocation.
constexpr uint64_t kMinScratchBytes = 64 * 1024;

// A PE section's bytes are read from a file for its digests at most this many at a time.
constexpr uint64_t kSectionReadBytes = 4 * 1024 * 1024;

// A file up to this size is read into the worker's reused buffer (ScanWorkspace), which grows
// in powers of two from kMinReusedBytes; a larger one gets a buffer of its own.
constexpr size_t kMaxReusedBytes = 2 * 1024 * 1024;
constexpr size_t kMinReusedBytes = 64 * 1024;

// The bytes of a file read whole: in a reused buffer, or in `own`.
struct FileBytes {
  PageBuffer own;
  std::span<const std::byte> view;
};

// The bytes of a file read in pieces: the piece in memory now, and any other range read again
// through the descriptor into one reused scratch buffer. A range that cannot be read whole
// (the file shrank, an I/O error) answers none and marks the source failed.
class FilePieceSource final : public ByteSource {
 public:
  FilePieceSource(const FileReader& reader, uint64_t size) : reader_(reader), size_(size) {}

  uint64_t size() const override { return size_; }

  // The bytes from `offset` that are in memory now (none: only the scratch buffer).
  void show(std::span<const std::byte> piece, uint64_t offset) {
    piece_ = piece;
    piece_offset_ = offset;
  }

  std::optional<std::span<const std::byte>> read(uint64_t offset, uint64_t length) override {
    if (offset >= piece_offset_ && offset + length <= piece_offset_ + piece_.size())
      return piece_.subspan(offset - piece_offset_, length);
    if (failed_) return std::nullopt;
    if (scratch_.bytes().size() < length) {
      auto grown = PageBuffer::allocate(static_cast<size_t>(std::max(length, kMinScratchBytes)));
      if (!grown) {
        failed_ = true;
        return std::nullopt;
      }
      scratch_ = std::move(*grown);
    }
    const auto into = scratch_.bytes().first(static_cast<size_t>(length));
    auto got = reader_.read_full_at(offset, into);
    if (!got || *got != length) {
      failed_ = true;
      return std::nullopt;
    }
    return into;
  }

  bool failed() const { return failed_; }

 private:
  const FileReader& reader_;
  uint64_t size_;
  std::span<const std::byte> piece_;
  uint64_t piece_offset_ = 0;
  PageBuffer scratch_;
  bool failed_ = false;
};

// Whether a mapped set of `db` read its index file cut short (by another program) since it was
// mapped; its look-ups can no longer be trusted to have found every entry.
bool index_damaged(const SignatureDb& db) {
  return db.bad.damaged() || db.sections.damaged() || db.good.damaged();
}

constexpr std::string_view kIndexDamagedText =
    "the signature index file shrank while in use; the ClamAV hash signatures could not be "
    "checked";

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

// The buffer a file of `size` bytes is read into: `reused` (grown when too small) for a small
// file, or a buffer of its own kept in `own`.
Result<std::span<std::byte>> buffer_for(size_t size, PageBuffer* reused, PageBuffer& own) {
  if (reused != nullptr && size <= kMaxReusedBytes) {
    if (reused->bytes().size() < size) {
      auto grown = PageBuffer::allocate(std::max(std::bit_ceil(size), kMinReusedBytes));
      if (!grown) return fail(grown.error());
      *reused = std::move(*grown);
    }
    return reused->bytes().first(size);
  }
  auto allocated = PageBuffer::allocate(size);
  if (!allocated) return fail(allocated.error());
  own = std::move(*allocated);
  return own.bytes();
}

// The whole file from its start, at most the size it had when it was opened.
Result<FileBytes> read_whole(const FileReader& reader, PageBuffer* reused) {
  FileBytes bytes;
  auto into = buffer_for(static_cast<size_t>(reader.size()), reused, bytes.own);
  if (!into) return fail(into.error());
  auto got = reader.read_full_at(0, *into);
  if (!got) return fail(got.error());
  bytes.view = into->first(*got);
  return bytes;
}

const Sha256Digest& test_file_sha256() {
  static const Sha256Digest digest = sha256(kTestFileContents);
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
std::optional<std::string> add_clamav_hits(const SignatureDb& db, ByteSource& bytes,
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

// The engine steps after the digests, in order, up to the YARA step: the allow list, the own
// hash lists and the test file, then the ClamAV steps. `match_body` gives the body signatures'
// matches; it is called only when they are needed (not for an allow-listed file).
template <typename MatchBody>
ScanOutcome run_engines(const ScanEngines& engines, ByteSource& bytes, const FileDigests& digests,
                        MatchBody&& match_body) {
  const SignatureDb* db = engines.clamav ? &*engines.clamav : nullptr;
  ScanOutcome outcome{.digests = digests};
  if (db != nullptr) {
    outcome.allowlisted = allow_list_entry(*db, outcome.digests);
    if (outcome.allowlisted) return outcome;
  }
  add_own_hash_hits(engines, outcome.digests, outcome.detections);
  if (db != nullptr)
    outcome.body_error =
        add_clamav_hits(*db, bytes, outcome.digests, match_body(*db), outcome.detections);
  return outcome;
}

// Reads `reader`'s file sequentially in pieces of `piece_bytes` into two reused buffers: while
// one piece goes to the three digests and the body signatures' literal pass side by side, the
// next is read into the other buffer. False when a piece could not be read or came short.
bool pass_in_pieces(FileReader& reader, uint64_t size, std::size_t piece_bytes,
                    DigestStream& digests, BodyMatchStream* body, FilePieceSource& source,
                    const std::function<void(uint64_t)>& after_piece) {
  const std::size_t carry = body != nullptr ? body->carried_bytes() : 0;
  std::array<PageBuffer, 2> buffers;
  for (PageBuffer& buffer : buffers) {
    auto allocated = PageBuffer::allocate(carry + piece_bytes);
    if (!allocated) return false;
    buffer = std::move(*allocated);
  }
  // Piece i's new bytes are read to buffers[i % 2] from `carry` on; the bytes it carries over
  // from the piece before lie right in front of them.
  auto new_bytes_of = [&](std::size_t slot, uint64_t offset) {
    return buffers[slot].bytes().subspan(
        carry, static_cast<std::size_t>(std::min<uint64_t>(piece_bytes, size - offset)));
  };
  auto first = reader.read_full(new_bytes_of(0, 0));
  if (!first || *first != new_bytes_of(0, 0).size()) return false;
  uint64_t offset = 0;
  std::size_t carried = 0;
  std::size_t slot = 0;
  bool read_failed = false;
  while (offset < size) {
    const std::size_t length = new_bytes_of(slot, offset).size();
    const auto piece = std::span<const std::byte>(buffers[slot].bytes())
                           .subspan(carry - carried, carried + length);
    const auto fresh = piece.subspan(carried);
    const uint64_t next_offset = offset + length;
    source.show(piece, offset - carried);
    auto read_next = [&] {
      if (next_offset == size) return;
      const auto into = new_bytes_of(1 - slot, next_offset);
      auto got = reader.read_full(into);
      read_failed = !got || *got != into.size();
    };
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke([&] { digests.feed_one(DigestKind::kMd5, fresh); },
                           [&] { digests.feed_one(DigestKind::kSha1, fresh); },
                           [&] { digests.feed_one(DigestKind::kSha256, fresh); },
                           [&] {
                             if (body != nullptr) body->feed(piece, offset - carried, carried);
                           },
                           read_next);
    });
    if (read_failed) return false;
    if (after_piece) after_piece(next_offset);
    const std::size_t next_carried = std::min(carry, piece.size());
    std::ranges::copy(piece.last(next_carried),
                      buffers[1 - slot].bytes().begin() + (carry - next_carried));
    offset = next_offset;
    carried = next_carried;
    slot = 1 - slot;
  }
  source.show({}, 0);
  return true;
}

}  // namespace

std::vector<DigestHit> lookup_file_hashes(const DigestSet& set, const FileDigests& digests) {
  std::vector<DigestHit> hits;
  set.lookup_sha256(digests.sha256, digests.size, hits);
  set.lookup_sha1(digests.sha1, digests.size, hits);
  set.lookup_md5(digests.md5, digests.size, hits);
  return hits;
}

std::vector<std::pair<std::string, std::string>> match_section_hashes(const SignatureDb& database,
                                                                      ByteSource& bytes) {
  std::vector<std::pair<std::string, std::string>> found;
  if (database.sections.distinct() == 0) return found;
  const auto sections = pe_section_ranges(bytes);
  if (!sections || sections->empty()) return found;
  std::vector<DigestHit> hits;
  DigestStream stream;
  for (const PeSectionRange& section : *sections) {
    // One pass gives all three digests; section hashes are rare enough that computing a kind
    // the set may not hold costs less than a second pass would. A section that cannot be read
    // is passed over (the file changed: the caller scans it again).
    stream.restart();
    bool read = true;
    for (uint64_t done = 0; done < section.size && read; done += kSectionReadBytes) {
      auto part =
          bytes.read(section.offset + done, std::min(kSectionReadBytes, section.size - done));
      if (part) stream.feed(*part);
      read = part.has_value();
    }
    if (!read) continue;
    const FileDigests digests = stream.finish();
    hits.clear();
    database.sections.lookup_md5(digests.md5, section.size, hits);
    database.sections.lookup_sha1(digests.sha1, section.size, hits);
    database.sections.lookup_sha256(digests.sha256, section.size, hits);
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
  SpanByteSource source(bytes);
  ScanOutcome outcome = run_engines(engines, source, digests, [&](const SignatureDb& database) {
    return body ? std::move(*body) : match_body_signatures(database.body, bytes, cancel);
  });
  if (outcome.allowlisted) return outcome;
  if (scanner != nullptr) outcome.yara_error = add_yara_hits(*scanner, bytes, outcome.detections);
  dedupe_detections(outcome.detections);
  return outcome;
}

std::optional<ScanOutcome> scan_in_pieces(const ScanEngines& engines, FileReader& reader,
                                          std::size_t piece_bytes, const std::atomic<bool>* cancel,
                                          const std::function<void(uint64_t)>& after_piece) {
  const uint64_t size = reader.size();
  FilePieceSource source(reader, size);
  DigestStream digests;
  std::optional<BodyMatchStream> body;
  if (engines.clamav) body.emplace(engines.clamav->body, source, cancel);
  if (!pass_in_pieces(reader, size, piece_bytes, digests, body ? &*body : nullptr, source,
                      after_piece))
    return std::nullopt;
  ScanOutcome outcome = run_engines(engines, source, digests.finish(),
                                    [&](const SignatureDb&) { return body->finish(); });
  auto changed = reader.changed_since_open();
  if (source.failed() || !changed || *changed) return std::nullopt;
  dedupe_detections(outcome.detections);
  return outcome;
}

namespace {

// What the path of a listed file that could not be opened names now, as a scan that examined
// it before opening would have told: the file is no longer the listed one, too large, or the
// open's error stands, with the size the file has.
void describe_unopened(const std::filesystem::path& path, const ListedFile& listed,
                       uint64_t max_file_bytes, const Error& open_error, PathScan& scan) {
  auto info = file_info(path, listed.followed_link);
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

// Scans the file `reader` has open for `scan`'s path: the steps after the open, which every way
// of opening a file shares. `large` holds large_file_lock() when the caller took it already.
void scan_opened(const ScanEngines& engines, FileReader& reader, YaraScanner* scanner,
                 uint64_t max_file_bytes, const std::atomic<bool>* cancel, ScanWorkspace* workspace,
                 std::unique_lock<std::mutex> large, PathScan& scan) {
  FileResult& result = scan.result;
  const uint64_t size = reader.size();
  result.size = size;
  result.identity = reader.identity();
  if (size > max_file_bytes) {
    result.error = too_large_text(max_file_bytes);
    return;
  }
  if (size > kLargeFileBytes && !large.owns_lock()) {
    if (workspace != nullptr && workspace->pass_back_large) {
      scan = PathScan{.result = {.path = result.path}, .large = true};
      return;
    }
    large = std::unique_lock(large_file_lock());
  }
  // A large file is never held whole, unless YARA needs all of its bytes at once. One that
  // changed while it was read in pieces is read again whole, so that its answer is that of one
  // read.
  std::optional<ScanOutcome> outcome;
  if (scanner == nullptr && reader.size() > kLargeFileBytes)
    outcome = scan_in_pieces(engines, reader, kLargeFilePieceBytes, cancel);
  if (!outcome) {
    auto bytes = read_whole(reader, workspace != nullptr ? &workspace->buffer : nullptr);
    if (!bytes) {
      result.error = bytes.error().full_text();
      return;
    }
    outcome = scan_bytes(engines, bytes->view, scanner, cancel);
  }
  result.sha256 = to_hex(outcome->digests.sha256);
  result.detections = std::move(outcome->detections);
  result.allowlisted = std::move(outcome->allowlisted);
  std::vector<std::string> errors;
  // Asked after the look-ups: one that read a cut-short index may have missed an entry.
  if (engines.clamav && index_damaged(*engines.clamav)) errors.emplace_back(kIndexDamagedText);
  for (auto* error : {&outcome->body_error, &outcome->yara_error}) {
    if (*error) errors.push_back(std::move(**error));
  }
  if (!errors.empty()) result.error = fmt::format("{}", fmt::join(errors, "; "));
  scan.scanned = true;
}

}  // namespace

PathScan scan_path(const ScanEngines& engines, const std::filesystem::path& path,
                   YaraScanner* scanner, uint64_t max_file_bytes, const ListedFile* listed,
                   const std::atomic<bool>* cancel, ScanWorkspace* workspace) {
  PathScan scan{.result = {.path = path}};
  FileResult& result = scan.result;
  std::unique_lock<std::mutex> large;
  // A listed file is known to have been a regular file; it is examined only once opened.
  if (listed == nullptr) {
    auto info = file_info(path, /*follow_links=*/true);
    if (!info) {
      result.error = info.error().full_text();
      return scan;
    }
    if (info->kind != FileKind::kRegular) {
      result.error = "not a regular file";
      return scan;
    }
    result.size = info->size;
    if (info->size > max_file_bytes) {
      result.error = too_large_text(max_file_bytes);
      return scan;
    }
    if (info->size > kLargeFileBytes) large = std::unique_lock(large_file_lock());
  }
  auto reader = open_to_scan(path, listed);
  if (!reader) {
    if (listed != nullptr) {
      describe_unopened(path, *listed, max_file_bytes, reader.error(), scan);
    } else {
      result.error = reader.error().full_text();
    }
    return scan;
  }
  if (!*reader) {
    scan = PathScan{.result = {.path = path}, .changed = true};
    return scan;
  }
  const uint64_t examined_size = result.size;
  scan_opened(engines, **reader, scanner, max_file_bytes, cancel, workspace, std::move(large),
              scan);
  // The size the file was examined with, before it was opened, stands for a file not listed.
  if (listed == nullptr && !scan.large) scan.result.size = examined_size;
  return scan;
}

PathScan scan_path_beneath(const ScanEngines& engines, const HeldFolder& folder,
                           const std::filesystem::path& path, YaraScanner* scanner,
                           uint64_t max_file_bytes, const std::atomic<bool>* cancel) {
  PathScan scan{.result = {.path = path}};
  const std::optional<std::filesystem::path> relative = path_below(folder.path(), path);
  auto reader = relative ? FileReader::open_beneath(folder, *relative)
                         : Result<std::optional<FileReader>>(std::nullopt);
  if (!reader) {
    scan.result.error = reader.error().full_text();
  } else if (!*reader) {
    scan.changed = true;
  } else {
    scan_opened(engines, **reader, scanner, max_file_bytes, cancel, nullptr, {}, scan);
  }
  return scan;
}

}  // namespace brackwen
