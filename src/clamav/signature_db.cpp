#include "clamav/signature_db.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "clamav/cvd_header.h"
#include "clamav/internal/container_streams.h"
#include "clamav/signature_kinds.h"
#include "hashdb/hash_list_parser.h"
#include "hashdb/lossy_text.h"
#include "ndb/ndb_parser.h"
#include "platform/file_reader.h"
#include "platform/file_status.h"
#include "platform/memtrace.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

constexpr std::size_t kContainerBufferBytes = 1 << 20;
constexpr std::size_t kMemberPieceBytes = 64 * 1024;
// A member's declared size only bounds how much room is reserved ahead of reading it: a whole
// member (body signatures, ignore lists) gets at most 64 MiB ahead, a hash list at most the
// room for 512 MiB of text; beyond that the tables grow as the lines arrive.
constexpr uint64_t kMaxMemberReservation = 64ull << 20;
constexpr uint64_t kMaxHashTextReservation = 512ull << 20;
// No real database holds a member this large; a container that declares one is refused
// before any of it is read, so a crafted member cannot take all memory.
constexpr uint64_t kMaxMemberBytes = 1ull << 30;

// Calls `on_line` for each line, split at line feeds with a carriage return before the line
// feed removed; a last line without a line feed counts.
template <typename F>
void for_each_crlf_line(std::string_view text, F&& on_line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    on_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The set a hash list of kind `kind` goes to.
DigestSet& target_set(SignatureDb& db, std::string_view kind) {
  if (kind[0] == 'm') return db.sections;
  if (kind == "fp" || kind == "sfp") return db.good;
  return db.bad;
}

void load_ignore_list(SignatureDb& db, std::string_view text, bool name_after_last_colon) {
  for_each_crlf_line(text, [&](std::string_view line) {
    line = trim_unicode_space(line);
    if (line.empty()) return;
    std::string_view name = line;
    if (name_after_last_colon) {
      const std::size_t colon = line.rfind(':');
      if (colon != std::string_view::npos) name = line.substr(colon + 1);
    } else {
      name = line.substr(0, line.find(':'));
    }
    db.ignore.emplace(name);
  });
}

// Moves counts dropped after loading from the first to the second number of `by_type`.
void move_dropped_counts(SignatureDb& db, const std::map<std::string, uint64_t>& dropped) {
  for (const auto& [source, count] : dropped) {
    const auto found = db.coverage.by_type.find(lowercase_extension(source));
    if (found == db.coverage.by_type.end()) continue;
    auto& [taken, not_taken] = found->second;
    taken -= std::min(taken, count);
    not_taken += count;
  }
}

// Reads a whole member; its declared size bounds the room reserved ahead.
Result<std::string> read_member(ByteStream& member, uint64_t declared_size) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(declared_size, kMaxMemberReservation)));
  std::vector<std::byte> piece(kMemberPieceBytes);
  for (;;) {
    auto got = member.read(piece);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
}

// Line feeds, plus one for a last line without one.
Result<uint64_t> count_member_lines(ByteStream& member) {
  std::vector<std::byte> piece(kMemberPieceBytes);
  uint64_t lines = 0;
  std::byte last{'\n'};
  for (;;) {
    auto got = member.read(piece);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    lines +=
        static_cast<uint64_t>(std::count(piece.begin(), piece.begin() + *got, std::byte{'\n'}));
    last = piece[*got - 1];
  }
  return lines + (last != std::byte{'\n'} ? 1 : 0);
}

// Adds (taken, not taken) to `by_type` under `extension`, creating the entry at zero first.
void count_by_type(SignatureDb& db, std::string_view extension, uint64_t taken,
                   uint64_t not_taken) {
  auto& counts = db.coverage.by_type[std::string(extension)];
  counts.first += taken;
  counts.second += not_taken;
}

Status load_member(SignatureDb& db, internal::TarReader& tar, const internal::TarMember& member,
                   bool include_pua) {
  const std::string name = to_utf8_lossy(member.name);
  if (member.size > kMaxMemberBytes) return fail("{}: member larger than 1 GiB", name);
  const std::string kind = lowercase_extension(name);
  if (is_hash_list_extension(kind) && is_loadable_extension(kind, include_pua)) {
    DigestSet& target = target_set(db, kind);
    if (&target != &db.good) {
      reserve_for_hash_text(target, std::min(member.size, kMaxHashTextReservation), kind[1] == 's');
    }
    const LoadCounts counts = load_hash_stream(target, tar.member(), name, kind[0] == 'm');
    count_by_type(db, kind, counts.loaded, counts.bad);
    memtrace(name);
    return {};
  }
  if (is_loadable_extension(kind, include_pua)) {
    auto bytes = read_member(tar.member(), member.size);
    if (!bytes) return fail(std::move(bytes.error()));
    load_signature_file(db, name, *bytes, include_pua);
    memtrace(name);
    return {};
  }
  auto lines = count_member_lines(tar.member());
  if (!lines) return fail(std::move(lines.error()));
  if (kind.empty() || kind == "info" || kind == "cfg") return {};
  if (kind == "cbc") {
    db.coverage.unread["cbc (files)"] += 1;
  } else {
    db.coverage.unread[kind] += *lines;
  }
  return {};
}

Status read_archive(SignatureDb& db, ByteStream& archive, bool include_pua) {
  internal::TarReader tar(archive);
  for (;;) {
    auto member = tar.next();
    if (!member) return fail(std::move(member.error()));
    if (!member->has_value()) return {};
    if (auto loaded = load_member(db, tar, **member, include_pua); !loaded) return loaded;
  }
}

// Reads what follows the end of a gzip archive up to the end of the stream, so that its
// trailer (length and checksum) is checked too.
Status drain(ByteStream& stream) {
  std::vector<std::byte> piece(kMemberPieceBytes);
  for (;;) {
    auto got = stream.read(piece);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return {};
  }
}

Result<std::vector<std::filesystem::path>> list_regular_files(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return fail(os_error(error.value()).wrap("reading {}", display(dir)));
  std::vector<std::filesystem::path> files;
  for (const auto end = std::filesystem::directory_iterator(); entries != end;
       entries.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    const auto status = entries->symlink_status(kind_error);
    if (kind_error || !std::filesystem::is_regular_file(status)) continue;
    files.push_back(entries->path());
  }
  if (error) return fail(os_error(error.value()).wrap("reading {}", display(dir)));
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the path still names a regular file (not replaced by a FIFO or removed meanwhile).
bool still_regular(const std::filesystem::path& path) {
  auto info = file_status_if_present(path, /*follow_links=*/false);
  return info && info->has_value() && (*info)->kind == FileKind::kRegular;
}

Status load_loose_file(SignatureDb& db, const std::filesystem::path& path, std::string_view name,
                       bool include_pua) {
  auto file = open_file(path, OpenPolicy::kFollowLinks);
  if (!file) {
    if (!still_regular(path)) return {};  // gone or replaced since the listing: left out
    return fail(std::move(file.error()));
  }
  const std::string kind = lowercase_extension(name);
  if (is_hash_list_extension(kind)) {
    // Hash lists are streamed like container members (the lines decode the same way one at a
    // time as whole), so a file of hundreds of megabytes is never held at once. A read error
    // still fails the load.
    DigestSet& target = target_set(db, kind);
    if (&target != &db.good) reserve_for_hash_text(target, file->status().size, kind[1] == 's');
    internal::BufferedFileStream stream(std::move(*file), kContainerBufferBytes);
    internal::ErrorKeepingStream checked(stream);
    const LoadCounts counts = load_hash_stream(target, checked, name, kind[0] == 'm');
    if (checked.failure()) return fail(*checked.failure());
    count_by_type(db, kind, counts.loaded, counts.bad);
    return {};
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->status().size));
  std::vector<std::byte> piece(kMemberPieceBytes);
  for (;;) {
    auto got = file->read(piece);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  load_signature_file(db, name, bytes, include_pua);
  return {};
}

// Runs `load` for the file at `path`; running out of memory there names that file.
template <typename F>
Status with_memory_guard(const std::filesystem::path& path, F&& load) {
  try {
    return load();
  } catch (const std::bad_alloc&) {
    return fail("reading {}: out of memory", display(path));
  } catch (const std::length_error&) {
    return fail("reading {}: out of memory", display(path));
  }
}

Result<SignatureDb> load_database_dir_unguarded(const std::filesystem::path& dir,
                                                bool include_pua) {
  SignatureDb db;
  auto files = list_regular_files(dir);
  if (!files) return fail(std::move(files.error()));
  for (const auto& path : *files) {
    const std::string name = display(path.filename());
    const std::string kind = lowercase_extension(name);
    Status loaded;
    if (is_container_extension(kind)) {
      loaded = with_memory_guard(path, [&] { return load_container(db, path, include_pua); });
    } else if (is_loadable_extension(kind, include_pua)) {
      loaded =
          with_memory_guard(path, [&] { return load_loose_file(db, path, name, include_pua); });
    }
    if (!loaded) return fail(std::move(loaded.error()));
  }
  if (auto finished = finish_database(db); !finished) return fail(std::move(finished.error()));
  return db;
}

}  // namespace

Result<SignatureDb> load_database_dir(const std::filesystem::path& dir, bool include_pua) {
  try {
    return load_database_dir_unguarded(dir, include_pua);
  } catch (const std::bad_alloc&) {
    return fail("reading {}: out of memory", display(dir));
  } catch (const std::length_error&) {
    return fail("reading {}: out of memory", display(dir));
  }
}

Status load_container(SignatureDb& db, const std::filesystem::path& path, bool include_pua) {
  auto file = open_file(path, OpenPolicy::kFollowLinks);
  if (!file) return fail(file.error().wrap("reading {}", display(path)));
  internal::BufferedFileStream stream(std::move(*file), kContainerBufferBytes);
  std::string header(kCvdHeaderBytes, '\0');
  std::size_t have = 0;
  while (have < kCvdHeaderBytes) {
    auto got = stream.read(std::as_writable_bytes(std::span(header)).subspan(have));
    if (!got) return fail(got.error().wrap("{}: too short", display(path)));
    if (*got == 0) {
      return fail(Error("unexpected end of file").wrap("{}: too short", display(path)));
    }
    have += *got;
  }
  auto parsed = parse_cvd_header(display(path.filename()), header);
  if (!parsed) return fail(std::move(parsed.error()));
  db.coverage.containers.push_back(std::move(*parsed));

  auto next = stream.peek(2);
  if (!next) return fail(next.error().wrap("reading {}", display(path)));
  const bool gzip =
      next->size() == 2 && (*next)[0] == std::byte{0x1F} && (*next)[1] == std::byte{0x8B};
  Status read;
  if (gzip) {
    internal::GzipStream unzipped(stream);
    read = read_archive(db, unzipped, include_pua);
    if (read) read = drain(unzipped);
  } else {
    read = read_archive(db, stream, include_pua);
  }
  if (!read) return fail(read.error().wrap("reading {}", display(path)));
  return {};
}

void load_signature_file(SignatureDb& db, std::string_view name, std::string_view bytes,
                         bool include_pua) {
  const std::string kind = lowercase_extension(name);
  if (!is_loadable_extension(kind, include_pua)) return;
  const LossyText decoded(bytes);
  const std::string_view text = decoded.text();
  if (kind == "ign2" || kind == "ign") {
    load_ignore_list(db, text, kind == "ign");
    return;
  }
  if (kind == "ndb" || kind == "ndu") {
    const uint64_t skipped_before = total_body_skips(db.body);
    const uint64_t added = parse_ndb_text(db.body, text, NameSet{}, name);
    count_by_type(db, kind, added, total_body_skips(db.body) - skipped_before);
    return;
  }
  const LoadCounts counts = load_hash_text(target_set(db, kind), text, name, kind[0] == 'm');
  count_by_type(db, kind, counts.loaded, counts.bad);
}

Status finish_database(SignatureDb& db) {
  const NameSet ignore = std::move(db.ignore);
  db.ignore.clear();
  move_dropped_counts(db, db.bad.apply_ignore_to_set(ignore));
  move_dropped_counts(db, db.sections.apply_ignore_to_set(ignore));
  move_dropped_counts(db, apply_body_ignore_list(db.body, ignore));
  memtrace("after ignores");
  auto dropped = compile_body_signatures(db.body);
  if (!dropped) return fail(dropped.error().wrap("building the body-signature matcher"));
  move_dropped_counts(db, *dropped);
  memtrace("after body finish");
  db.coverage.ndb_skips.clear();
  for (const auto& [reason, count] : db.body.skips) {
    if (count > 0) db.coverage.ndb_skips[std::string(body_skip_reason_text(reason))] = count;
  }
  return {};
}

uint64_t heap_bytes_estimate(const SignatureDb& db) {
  uint64_t total = db.bad.heap_bytes() + db.sections.heap_bytes() + db.good.heap_bytes();
  for (const auto& signature : db.body.signatures) {
    total += sizeof(BodySignature) + signature.name.size() + signature.regex.size();
  }
  for (const auto& literal : db.body.literals) total += literal.size() + 24;
  if (db.body.automaton) total += db.body.automaton->heap_bytes();
  return total;
}

}  // namespace brackwen
