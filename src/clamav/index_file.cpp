/*
 * Stores a loaded signature database in one index file and opens it again. The file holds a
 * leading magic, three digest sets, the body signatures, a JSON header with their places and
 * checksums, and a fixed trailer that locates the header. write_index works front to back;
 * open_index starts from the trailer, reads the header, compares the fingerprint and checks the
 * sections before using them. The digest sets stay in the mapped file, while body signatures are
 * copied out and given a matcher, which is restored from a cache beside the index or built anew.
 */
#include "clamav/index_file.h"

#include <cstring>

#include "base/clock.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "hashdb/coding.h"
#include "hashdb/index_writer.h"
#include "hashdb/mapped_index.h"
#include "hashdb/set_section.h"
#include "platform/file_writer.h"
#include "platform/mapped_file.h"
#include "platform/memtrace.h"
#include "platform/process.h"

namespace brackwen {
namespace {

constexpr std::string_view kLeadingMagic = "BWIDX001";
constexpr std::string_view kTrailingMagic = "BWIDXEND";
// Header offset, header length and trailing magic, 8 bytes each. The shortest file adds the 8-byte
// leading magic: 8 + 24 = 32.
constexpr uint64_t kTrailerBytes = 24;
constexpr uint64_t kShortestFile = 32;
constexpr std::size_t kStageBytes = 1 << 20;
constexpr uint32_t kNoWindow = 0xFFFFFFFF;
// The fixed fields of a body record: lengths, source, target, form, n, m, window.
constexpr uint64_t kMinBodyRecordBytes = 2 + 2 + 1 + 1 + 8 + 8 + 4 + 4 + 4 + 2 + 1;

// ---- JSON of the header's records ----

template <typename T>
Status take(Result<T> result, T& into) {
  if (!result) return fail(std::move(result.error()));
  into = std::move(*result);
  return {};
}

using TextsCodec = ListCodec<JsonCodec<std::string>, ListNoun::kArray>;

constexpr auto kTableRefFields =
    record_fields(required("off", &TableRef::off), required("count", &TableRef::count));

constexpr auto kSetRefFields = record_fields(
    required<RecordCodec<kTableRefFields>>("md5", &SetRef::md5),
    required<RecordCodec<kTableRefFields>>("sha1", &SetRef::sha1),
    required<RecordCodec<kTableRefFields>>("sha256", &SetRef::sha256),
    required("names_off", &SetRef::names_off), required("names_len", &SetRef::names_len),
    required<TextsCodec>("sources", &SetRef::sources), required("distinct", &SetRef::distinct));

constexpr auto kBodyRefFields = record_fields(
    required("off", &BodyRef::off), required("len", &BodyRef::len),
    required("count", &BodyRef::count), required<TextsCodec>("sources", &BodyRef::sources));

constexpr auto kChecksFields =
    record_fields(required("bad", &IndexChecks::bad), required("sections", &IndexChecks::sections),
                  required("good", &IndexChecks::good), required("body", &IndexChecks::body));

constexpr auto kIndexHeaderFields =
    record_fields(required<FunctionCodec<fingerprint_from_value, fingerprint_to_value>>(
                      "fingerprint", &IndexHeader::fingerprint),
                  required<FunctionCodec<coverage_from_value, coverage_to_value>>(
                      "coverage", &IndexHeader::coverage),
                  required<RecordCodec<kSetRefFields>>("bad", &IndexHeader::bad),
                  required<RecordCodec<kSetRefFields>>("sections", &IndexHeader::sections),
                  required<RecordCodec<kSetRefFields>>("good", &IndexHeader::good),
                  required<RecordCodec<kBodyRefFields>>("body", &IndexHeader::body),
                  required("built_unix", &IndexHeader::built_unix),
                  required<RecordCodec<kChecksFields>>("checks", &IndexHeader::checks));

// ---- Section checksums ----

void add_texts(Checksum64& checksum, const std::vector<std::string>& texts) {
  checksum.update_u64(texts.size());
  for (const auto& text : texts) {
    // The length goes in before the text, so that {"ab", "c"} and {"a", "bc"} do not feed the
    // checksum the same bytes.
    checksum.update_u64(text.size());
    checksum.update(text);
  }
}

// Joins the digest of the section's bytes with the header fields that describe it, so a changed
// offset, count or source is noticed even when the bytes are intact. Writer and reader both call
// this, and the order of the updates is part of the file format.
uint64_t set_check(uint64_t range_digest, const SetRef& set) {
  Checksum64 checksum;
  checksum.update_u64(range_digest);
  for (const TableRef* table : {&set.md5, &set.sha1, &set.sha256}) {
    checksum.update_u64(table->off);
    checksum.update_u64(table->count);
  }
  checksum.update_u64(set.names_off);
  checksum.update_u64(set.names_len);
  checksum.update_u64(set.distinct);
  add_texts(checksum, set.sources);
  return checksum.digest();
}

uint64_t body_check(uint64_t range_digest, const BodyRef& body) {
  Checksum64 checksum;
  checksum.update_u64(range_digest);
  checksum.update_u64(body.off);
  checksum.update_u64(body.len);
  checksum.update_u64(body.count);
  add_texts(checksum, body.sources);
  return checksum.digest();
}

// ---- The body section ----

class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

  template <typename T>
  bool read(T& value) {
    // at_ never passes the end, so the subtraction cannot wrap. Comparing the remainder also
    // avoids adding a length from the file to at_, which could overflow in read_text. On failure
    // nothing is consumed.
    if (bytes_.size() - at_ < sizeof(T)) return false;
    value = load_le<T>(bytes_.data() + at_);
    at_ += sizeof(T);
    return true;
  }
  bool read_text(uint64_t length, std::string& text) {
    if (bytes_.size() - at_ < length) return false;
    text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t at_ = 0;
};

// One body record, or none when it is damaged.
std::optional<std::pair<BodySignature, std::string>> read_body_record(Cursor& cursor) {
  BodySignature signature;
  std::string literal;
  uint16_t name_length = 0, literal_length = 0;
  uint8_t target_code = 0, form = 0;
  uint32_t regex_length = 0, before = 0, after = 0;
  uint64_t n = 0, m = 0;
  // The order mirrors write_body_table field by field, and a length must be read before its text.
  // The chain stops at the first field that does not fit.
  if (!cursor.read(name_length) || !cursor.read_text(name_length, signature.name) ||
      !cursor.read(signature.source) || !cursor.read(target_code) || !cursor.read(form) ||
      !cursor.read(n) || !cursor.read(m) || !cursor.read(regex_length) ||
      !cursor.read_text(regex_length, signature.regex) || !cursor.read(before) ||
      !cursor.read(after) || !cursor.read(literal_length) ||
      !cursor.read_text(literal_length, literal)) {
    return std::nullopt;
  }
  const auto target = body_target_from_code(target_code);
  // The form is limited to 0 to 3 before it is cast to the enumeration. An empty literal counts as
  // damage, as does a name or regex that is not UTF-8; the literal itself may hold any bytes.
  if (!target || form > 3 || literal.empty() || !is_valid_utf8(signature.name) ||
      !is_valid_utf8(signature.regex)) {
    return std::nullopt;
  }
  signature.target = *target;
  signature.offset.form = static_cast<BodyOffsetForm>(form);
  switch (signature.offset.form) {
    case BodyOffsetForm::kAnywhere:
      break;
    case BodyOffsetForm::kRange:
      // A range uses both numbers, so it takes `m` here and falls through for `n`. kAnywhere keeps
      // the defaults, whatever the record holds.
      signature.offset.m = m;
      [[fallthrough]];
    case BodyOffsetForm::kAt:
    case BodyOffsetForm::kFromEnd:
      signature.offset.n = n;
      break;
  }
  if (before != kNoWindow && after != kNoWindow) signature.window = BodyWindow{before, after};
  return std::pair(std::move(signature), std::move(literal));
}

// Installs the matcher from the cache beside the index, else builds it (and caches it).
Status install_matcher(BodySignatureSet& body, const std::filesystem::path& index_path) {
  // An empty set needs no matcher, and no cache file is read or written for it.
  if (body.literals.empty()) return {};
  const std::filesystem::path cache = matcher_cache_path(index_path);
  if (auto opened = open_file(cache, OpenPolicy::kFollowLinks)) {
    auto saved = MappedFile::map(*opened);
    // A cache that cannot be mapped or restored is no error: control leaves this block, where
    // `saved` ends, and the matcher is built. Only a failure to build is returned.
    if (saved && restore_literal_automaton(body, saved->bytes())) return {};
  }
  if (auto built = build_literal_automaton(body); !built) return built;
  // A cache that was missing or refused is replaced, so the next start restores instead.
  ignore_error(write_matcher_cache(body, cache), "the cache is only a speed-up");
  return {};
}

// Each set's bounds (as the mapped set checks them) and then its checksum.
Status check_sets(const MappedIndex& mapping, const IndexHeader& header) {
  // The first set begins right after the 8-byte leading magic. A section runs from the end of the
  // one before to the end of its own names, so the array must keep the order write_index uses. If
  // the names of `bad` end at 5000, `sections` is checked from 5000 on.
  uint64_t begin = 8;
  const std::pair<const SetRef*, uint64_t> sets[] = {{&header.bad, header.checks.bad},
                                                     {&header.sections, header.checks.sections},
                                                     {&header.good, header.checks.good}};
  for (const auto& [set, expected] : sets) {
    uint64_t end = 0;
    // Bounds come before the checksum, which reads the range: the end may not wrap, pass the end
    // of the file or lie before the start.
    if (__builtin_add_overflow(set->names_off, set->names_len, &end) || end > mapping.size() ||
        end < begin) {
      return fail("names outside the file");
    }
    if (set_check(mapping.checksum_range(begin, end), *set) != expected) {
      return fail("checksum mismatch");
    }
    begin = end;
  }
  return {};
}

}  // namespace

std::string index_header_to_json(const IndexHeader& header) {
  return write_index_json(kIndexHeaderFields.write(header));
}

Result<IndexHeader> parse_index_header_json(std::string_view bytes) {
  auto value = parse_index_json(bytes);
  if (!value) return fail(std::move(value.error()));
  return kIndexHeaderFields.read(*value);
}

namespace {

// Appends the body section for `body` to `writer`; where it lies, or the writer's failure.
Result<BodyRef> write_body_table(const BodySignatureSet& body, IndexWriter& writer) {
  BodyRef ref;
  auto off = writer.pad_to_8();
  if (!off) return fail(std::move(off.error()));
  ref.off = *off;
  std::string stage;
  stage.reserve(kStageBytes);
  // literals[id] belongs to signatures[id], so the two lists must have the same length.
  for (std::size_t id = 0; id < body.signatures.size(); ++id) {
    const BodySignature& signature = body.signatures[id];
    // The length field has 16 bits, so 65,535 bytes is the limit. The name is cut between
    // characters because the reader refuses a name that is not valid UTF-8; the literal is cut at
    // any byte.
    const std::string_view name = truncate_utf8(signature.name, 65'535);
    const std::string_view literal = std::string_view(body.literals[id]).substr(0, 65'535);
    append_le(stage, static_cast<uint16_t>(name.size()));
    stage.append(name);
    append_le(stage, signature.source);
    append_le(stage, static_cast<uint8_t>(signature.target));
    append_le(stage, static_cast<uint8_t>(signature.offset.form));
    append_le(stage, signature.offset.n);
    append_le(stage, signature.offset.m);
    append_le(stage, static_cast<uint32_t>(signature.regex.size()));
    stage.append(signature.regex);
    append_le(stage, signature.window ? signature.window->before : kNoWindow);
    append_le(stage, signature.window ? signature.window->after : kNoWindow);
    append_le(stage, static_cast<uint16_t>(literal.size()));
    stage.append(literal);
    // Records gather until the stage reaches 1 MiB, then go out together. The length has to be
    // added before the stage is cleared.
    if (stage.size() >= kStageBytes) {
      if (auto written = writer.write_counted(stage); !written) {
        return fail(std::move(written.error()));
      }
      ref.len += stage.size();
      stage.clear();
    }
  }
  if (auto written = writer.write_counted(stage); !written) return fail(std::move(written.error()));
  ref.len += stage.size();
  ref.count = body.signatures.size();
  ref.sources = body.sources;
  return ref;
}

// The body section `ref` names in `file`; fails when it lies outside the file or is damaged.
Result<BodySignatureSet> read_body_table(std::span<const std::byte> file, const BodyRef& ref) {
  uint64_t end = 0;
  if (__builtin_add_overflow(ref.off, ref.len, &end) || end > file.size()) {
    return fail("body signatures outside the file");
  }
  BodySignatureSet set;
  set.sources = ref.sources;
  // The count comes from the header, so the reservation is also capped by what the bytes can hold
  // at 37 bytes for the shortest record: 370 bytes reserve at most 10 places, whatever the count
  // claims.
  const uint64_t room = std::min(ref.count, ref.len / kMinBodyRecordBytes);
  set.signatures.reserve(static_cast<std::size_t>(room));
  set.literals.reserve(static_cast<std::size_t>(room));
  Cursor cursor(file.subspan(ref.off, ref.len));
  for (uint64_t i = 0; i < ref.count; ++i) {
    auto record = read_body_record(cursor);
    if (!record) return fail("body record {} is damaged", i);
    append_body_signature(set, std::move(record->first), std::move(record->second));
  }
  return set;
}

}  // namespace

Status write_index(const SignatureDb& db, const Fingerprint& fingerprint,
                   const std::filesystem::path& path) {
  if (db.bad.is_mapped() || db.sections.is_mapped() || db.good.is_mapped()) {
    return fail("only a database read from its files can be indexed");
  }
  auto writer = IndexWriter::create(path);
  if (!writer) return fail(writer.error().wrap("{}", display(path)));
  if (auto s = writer->write_counted(kLeadingMagic); !s) return s;
  IndexHeader header;
  header.fingerprint = fingerprint;
  header.coverage = db.coverage;
  const std::pair<const DigestSet*, std::pair<SetRef*, uint64_t*>> sets[] = {
      {&db.bad, {&header.bad, &header.checks.bad}},
      {&db.sections, {&header.sections, &header.checks.sections}},
      {&db.good, {&header.good, &header.checks.good}}};
  for (const auto& [set, into] : sets) {
    // Restarted for each set, so that the checksum begins where the previous section ended, as
    // check_sets expects. The reference must be stored before set_check reads it.
    writer->start_checksum();
    if (auto s = take(write_set_section(*set, *writer), *into.first); !s) return s;
    *into.second = set_check(writer->checksum(), *into.first);
  }
  // The body's checksum covers its records, not the padding before them.
  auto body_off = writer->pad_to_8();
  // The writer is aligned from here on, so the padding call in write_body_table adds nothing and
  // the checksum starts at body.off, the offset open_index checks from.
  if (!body_off) return fail(std::move(body_off.error()));
  writer->start_checksum();
  if (auto s = take(write_body_table(db.body, *writer), header.body); !s) return s;
  header.checks.body = body_check(writer->checksum(), header.body);
  header.built_unix = unix_now();
  // The header follows the sections because it records offsets and checksums that are known only
  // now.
  const std::string json = index_header_to_json(header);
  auto header_off = writer->pad_to_8();
  if (!header_off) return fail(std::move(header_off.error()));
  std::string trailer;
  append_le(trailer, *header_off);
  append_le(trailer, static_cast<uint64_t>(json.size()));
  trailer.append(kTrailingMagic);
  if (auto s = writer->write_counted(json); !s) return s;
  if (auto s = writer->write_counted(trailer); !s) return s;
  return writer->finish();
}

Result<SignatureDb> open_index(const std::filesystem::path& path, const Fingerprint& fingerprint) {
  auto mapping = MappedIndex::open(path);
  if (!mapping) return fail(std::move(mapping.error()));
  const std::span<const std::byte> file = (*mapping)->bytes();
  const uint64_t size = file.size();
  auto text_at = [&](uint64_t at, uint64_t length) {
    return std::string_view(reinterpret_cast<const char*>(file.data() + at), length);
  };
  // The size test comes first: it keeps both magic reads and the trailer reads below inside the
  // file.
  if (size < kShortestFile || text_at(0, 8) != kLeadingMagic ||
      text_at(size - 8, 8) != kTrailingMagic) {
    return fail("not an index file or cut short");
  }
  // In a file of 1000 bytes the trailer starts at 976: the offset is at 976, the length at 984 and
  // the magic at 992.
  const uint64_t header_off = load_le<uint64_t>(file.data() + size - kTrailerBytes);
  const uint64_t header_len = load_le<uint64_t>(file.data() + size - 16);
  uint64_t header_end = 0;
  if (__builtin_add_overflow(header_off, header_len, &header_end)) return fail("bad header");
  if (header_end > size) return fail("header outside the file");
  auto header = parse_index_header_json(text_at(header_off, header_len));
  if (!header) return fail(header.error().wrap("header"));
  // The file name carries only part of a digest, so the stored fingerprint decides. Comparing it
  // early spares a stale index the checksums and the matcher.
  if (!same_inputs(header->fingerprint, fingerprint)) return fail("built from other inputs");
  uint64_t body_end = 0;
  if (__builtin_add_overflow(header->body.off, header->body.len, &body_end) || body_end > size) {
    return fail("body signatures outside the file");
  }
  memtrace("index header read");
  if (body_check((*mapping)->checksum_range(header->body.off, body_end), header->body) !=
      header->checks.body) {
    return fail("body signatures damaged");
  }
  auto body = read_body_table(file, header->body);
  if (!body) return fail(body.error().wrap("body signatures damaged"));
  // The body signatures are copied out of the file, so their pages are not needed again.
  (*mapping)->release_around(header->body.off, header->body.len);
  if (auto installed = install_matcher(*body, path); !installed) {
    return fail(installed.error().wrap("body signatures damaged"));
  }
  memtrace("index body + prefilter");
  SignatureDb db;
  // Must run before the references are moved into the sets below, since it reads them from the
  // header.
  if (auto checked = check_sets(**mapping, *header); !checked) {
    return fail(checked.error().wrap("hash table damaged"));
  }
  auto bad = DigestSet::from_mapping(*mapping, std::move(header->bad));
  if (!bad) return fail(bad.error().wrap("hash table damaged"));
  auto sections = DigestSet::from_mapping(*mapping, std::move(header->sections));
  if (!sections) return fail(sections.error().wrap("hash table damaged"));
  auto good = DigestSet::from_mapping(*mapping, std::move(header->good));
  if (!good) return fail(good.error().wrap("hash table damaged"));
  // The result is filled only after the steps that can fail, so a failure never yields a partial
  // database.
  db.body = std::move(*body);
  db.coverage = std::move(header->coverage);
  db.bad = std::move(*bad);
  db.sections = std::move(*sections);
  db.good = std::move(*good);
  db.index = IndexUsed{path};
  return db;
}

std::filesystem::path matcher_cache_path(const std::filesystem::path& index_path) {
  std::filesystem::path cache = index_path;
  // Appends to the file name itself: "a.bwx" gives "a.bwx.matcher" in the same folder.
  cache += ".matcher";
  return cache;
}

Status write_matcher_cache(const BodySignatureSet& body, const std::filesystem::path& path) {
  auto saved = save_literal_automaton(body);
  if (!saved) return fail(std::move(saved.error()));
  std::filesystem::path temporary = path;
  // The process id keeps two processes from writing the same temporary file, and staying in the
  // same folder lets the rename work within one file system.
  temporary += ".tmp-" + std::to_string(current_process_id());
  auto write = [&]() -> Status {
    auto file = FileWriter::create(temporary);
    if (!file) return fail(std::move(file.error()));
    if (auto s = file->write(std::as_bytes(std::span(saved->data(), saved->size()))); !s) return s;
    // Flushed before the rename, so that the final name does not come to stand for data that is
    // not yet on disk.
    if (auto s = file->sync(); !s) return s;
    if (auto s = file->close(); !s) return s;
    // A cache is never mapped for long, so replacing one in place is safe.
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) return fail(Error(error.message()));
    return {};
  };
  Status written = write();
  std::error_code ignored;
  // After a successful rename there is nothing left to remove; after a failure this clears the
  // partial file. Its own error is dropped in favour of `written`.
  std::filesystem::remove(temporary, ignored);
  return written;
}

}  // namespace brackwen
