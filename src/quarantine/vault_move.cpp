#include "quarantine/vault_move.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "platform/file_lock.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/folder_entries.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_scrambler.h"
#include "quarantine/vault_tidy.h"

namespace brackwen {
namespace {

// How many ids one move tries before giving up: the same bytes moved this often within one
// second means something is wrong, not that more names are needed.
constexpr int kMaxIdAttempts = 100;

constexpr unsigned kVaultFileMode = 0600;

// A file passes through the move in pieces of this size, so that the move needs about this much
// memory whatever the file's size.
constexpr std::size_t kPieceBytes = 1 << 20;

// A reserved id: its marker `{id}.moving`, locked while this move runs (vault_tidy.h), and the
// copy being written, which gets its name only once it is whole. Until release() the
// reservation takes away again what the move put in the vault (the copy and the record, once
// they have their names), so that no failure leaves part of an item behind; the marker goes
// last.
class Reservation {
 public:
  Reservation(const VaultFileOps& ops, std::string id, VaultItemPaths paths, FileLock marker,
              std::unique_ptr<NewVaultFile> copy)
      : ops_(&ops),
        id_(std::move(id)),
        paths_(std::move(paths)),
        marker_(std::move(marker)),
        copy_(std::move(copy)) {}
  Reservation(Reservation&& other) noexcept
      : ops_(std::exchange(other.ops_, nullptr)),
        id_(std::move(other.id_)),
        paths_(std::move(other.paths_)),
        marker_(std::move(other.marker_)),
        copy_(std::move(other.copy_)),
        copy_named_(other.copy_named_),
        record_named_(other.record_named_) {}
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  ~Reservation() {
    if (ops_ == nullptr) return;
    copy_.reset();
    // Each removal is tried whatever the other's outcome; a failure here cannot be helped.
    if (record_named_)
      ignore_error(ops_->remove(paths_.record), "the next tidy sweeps what is left");
    if (copy_named_) ignore_error(ops_->remove(paths_.copy), "the next tidy sweeps what is left");
    ignore_error(remove_file(vault_marker_path(paths_, VaultMarker::kMoving)),
                 "the next tidy sweeps what is left");
  }

  const std::string& id() const { return id_; }
  const VaultItemPaths& paths() const { return paths_; }
  NewVaultFile& copy() { return *copy_; }

  // The copy, or the record, now has its name.
  void copy_named() { copy_named_ = true; }
  void record_named() { record_named_ = true; }

  // The item is complete and the file gone from its place: keep the item, drop the marker.
  void release() {
    ops_ = nullptr;
    ignore_error(remove_file(vault_marker_path(paths_, VaultMarker::kMoving)),
                 "a marker left beside a whole item is swept by the next tidy");
  }

 private:
  const VaultFileOps* ops_;
  std::string id_;
  VaultItemPaths paths_;
  FileLock marker_;
  std::unique_ptr<NewVaultFile> copy_;
  bool copy_named_ = false;
  bool record_named_ = false;
};

// Reserves the first free id in the series "{base}", "{base}-2", "{base}-3", ... and starts its
// copy. An id whose marker another move holds, or whose files are there, is skipped.
Result<Reservation> reserve_id(const VaultFileOps& ops, const std::filesystem::path& vault,
                               const std::string& base) {
  for (int attempt = 1; attempt <= kMaxIdAttempts; ++attempt) {
    std::string id = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    auto paths = vault_item_paths(vault, id);
    if (!paths) return fail(paths.error());
    const std::filesystem::path marker_path = vault_marker_path(*paths, VaultMarker::kMoving);
    auto marker = FileLock::create_new(marker_path);
    if (!marker) return fail(marker.error());
    if (!*marker) continue;
    if (file_status(paths->copy, /*follow_links=*/false) ||
        file_status(paths->record, /*follow_links=*/false)) {
      ignore_error(remove_file(marker_path), "the next tidy sweeps a marker left");
      continue;
    }
    auto copy = ops.create(paths->copy, kVaultFileMode, vault_temporary_name(id, ".vault"));
    if (!copy) {
      ignore_error(remove_file(marker_path), "the failed create is the one to tell");
      return fail(copy.error());
    }
    return Reservation(ops, std::move(id), std::move(*paths), std::move(**marker),
                       std::move(*copy));
  }
  return fail("no free vault id for {}", base);
}

Status write_and_link(NewVaultFile& file, std::string_view bytes) {
  if (auto written = file.write(bytes); !written) return written;
  return file.link_into_place();
}

// Reads `file` from its start to its end, but no more than one byte past the size it had when
// it was opened (so a file that keeps growing cannot hold the move), in pieces of `buffer`'s
// size, and hands each piece to `take`, which may change it in place. Returns the number of
// bytes read. Fails with the system's error of a read, wrapped in `reading` when that is given,
// or with `take`'s error.
template <typename Take>
Result<uint64_t> read_in_pieces(VaultReadFile& file, std::span<char> buffer,
                                const std::optional<std::string>& reading, Take&& take) {
  const uint64_t limit = file.status().size + 1;
  uint64_t offset = 0;
  while (offset < limit) {
    const auto into =
        buffer.first(static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), limit - offset)));
    auto got = file.read_at(offset, into);
    if (!got) return fail(reading ? got.error().wrap(*reading) : std::move(got.error()));
    if (*got == 0) return offset;
    if (Status taken = take(into.first(*got)); !taken) return fail(taken.error());
    offset += *got;
  }
  return offset;
}

std::string_view as_text(std::span<const char> piece) { return {piece.data(), piece.size()}; }

// The SHA-256 of the whole file, of its bytes unscrambled first when `unscrambler` is given.
Result<std::string> file_sha256(VaultReadFile& file, std::span<char> buffer,
                                const std::optional<std::string>& reading,
                                VaultScrambler* unscrambler) {
  Sha256 sha256;
  sha256.start();
  auto read = read_in_pieces(file, buffer, reading, [&](std::span<char> piece) -> Status {
    if (unscrambler != nullptr) unscrambler->apply(piece);
    sha256.feed(as_text(piece));
    return {};
  });
  if (!read) return fail(read.error());
  return to_hex(sha256.finish());
}

struct Copied {
  std::string sha256;  // of the bytes read
  uint64_t size = 0;
};

// Writes `file` scrambled into the reserved item's copy, piece by piece, with the digest of the
// bytes read.
Result<Copied> copy_scrambled(VaultReadFile& file, Reservation& reservation, std::span<char> buffer,
                              const std::string& reading) {
  Sha256 sha256;
  sha256.start();
  VaultScrambler scrambler(reservation.id());
  auto size = read_in_pieces(file, buffer, reading, [&](std::span<char> piece) {
    sha256.feed(as_text(piece));
    scrambler.apply(piece);
    return reservation.copy().write(as_text(piece));
  });
  if (!size) return fail(size.error());
  return Copied{.sha256 = to_hex(sha256.finish()), .size = *size};
}

// Reads the copy back and checks that it unscrambles to the digest of the bytes that were read.
Result<bool> copy_verifies(const VaultFileOps& ops, const Reservation& reservation,
                           std::span<char> buffer, const std::string& sha256) {
  auto stored = ops.open(reservation.paths().copy);
  if (!stored) return fail(stored.error());
  VaultScrambler unscrambler(reservation.id());
  auto read = file_sha256(**stored, buffer, std::nullopt, &unscrambler);
  if (!read) return fail(read.error());
  return *read == sha256;
}

// Whether `error` says that the path no longer reaches the file that was read: a link in the
// entry's place, or another file there.
bool names_another_file(const Error& error) {
  return error.os_code() == ELOOP || error.os_code() == ESTALE;
}

// Deletes the file only when it is still, beneath the held folder, the file that was read,
// unchanged in size.
Status remove_original(const VaultFileOps& ops, const HeldFolder& root,
                       const std::filesystem::path& relative, const std::filesystem::path& path,
                       const FileStatus& read_status, uint64_t bytes_read) {
  std::filesystem::path link;
  auto now = ops.status_below(root, relative, &link);
  const auto changed = [&] {
    return fail("could not remove {}: the file changed after it was read; nothing quarantined",
                display(path));
  };
  if (!now && !link.empty()) return changed();
  if (!now) {
    return fail("could not remove {}: {}; nothing quarantined", display(path),
                now.error().full_text());
  }
  if (now->kind != read_status.kind || now->identity != read_status.identity ||
      now->size != read_status.size || now->size != bytes_read) {
    return changed();
  }
  if (auto removed = ops.remove_below(root, relative, read_status.identity); !removed) {
    if (names_another_file(removed.error())) return changed();
    return fail("could not remove {}: {}; nothing quarantined", display(path),
                removed.error().full_text());
  }
  return {};
}

// Where the file lies, as a restore will need it: the held folder's canonical path with the
// file's path beneath it, which holds no link; else the canonical form of the path, else at
// least an absolute one, else the path as given.
std::filesystem::path recorded_path(const HeldFolder& root, const std::filesystem::path& relative,
                                    const std::filesystem::path& path) {
  if (auto location = root.location()) return *location / relative;
  if (auto canonical = canonical_path(path)) return *canonical;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

// The root of `roots` that holds `path`: the longest one, compared component by component.
const ScanRoot* root_holding(const std::filesystem::path& path, std::span<const ScanRoot> roots) {
  const ScanRoot* found = nullptr;
  for (const ScanRoot& root : roots) {
    if (path_is_inside(path, root.path) &&
        (found == nullptr || root.path.native().size() >= found->path.native().size())) {
      found = &root;
    }
  }
  return found;
}

}  // namespace

Result<ScannedFile> scanned_file(const FileResult& result, std::span<const ScanRoot> roots) {
  ScannedFile scanned{.identity = result.identity,
                      .sha256 = result.sha256,
                      .size = result.sha256 ? std::optional(result.size) : std::nullopt};
  const ScanRoot* root = root_holding(result.path, roots);
  std::filesystem::path folder;
  if (root == nullptr) {
    folder = result.path.is_absolute() ? result.path.root_path() : std::filesystem::path();
  } else if (const auto below = path_below(root->path, result.path); below && below->empty()) {
    // A root that is the file itself: its folder is taken as the walk took the root, and the
    // file is known by the identity the walk gave the root.
    folder = root->path.parent_path();
    if (!scanned.identity) scanned.identity = root->identity;
    // The walk followed a root that is a link to the file it read: the file is reached where the
    // link leads, and its identity still decides whether it is the one the scan read.
    auto info = file_status_if_present(root->path, /*follow_links=*/false);
    if (info && *info && (*info)->kind == FileKind::kLink) {
      auto target = canonical_path(root->path);
      if (!target) return fail(target.error().wrap("reading {}", display(result.path)));
      folder = target->parent_path();
      scanned.below_root = target->filename();
    }
  } else {
    folder = root->path;
  }
  auto held = HeldFolder::open(folder);
  // Named by the file the user asked to move, also when it is the folder above it that is gone.
  if (!held) return fail(held.error().wrap("reading {}", display(result.path)));
  if (root != nullptr && folder == root->path && held->identity() != root->identity) {
    return fail("{} is no longer the folder that was scanned; not moved", display(root->path));
  }
  scanned.root = std::make_shared<const HeldFolder>(std::move(*held));
  return scanned;
}

Result<Item> move_to_vault(const std::filesystem::path& vault, const std::filesystem::path& path,
                           std::span<const Detection> detections, const ScannedFile& scanned,
                           const VaultFileOps& ops) {
  const HeldFolder& root = *scanned.root;
  const std::string reading = fmt::format("reading {}", display(path));
  const std::optional<std::filesystem::path> relative =
      scanned.below_root ? scanned.below_root : path_below(root.path(), path);
  if (!relative) return fail(os_error(EXDEV).wrap(reading));
  std::filesystem::path link;
  const auto through_link = [&] { return fail("{} is a link; not moved", display(link)); };
  auto status = ops.status_below(root, *relative, &link);
  if (!status && !link.empty()) return through_link();
  if (!status) return fail(status.error().wrap(reading));
  if (status->kind != FileKind::kRegular) return fail("{} is not a regular file", display(path));
  const auto changed = [&] {
    return fail("{} changed since it was scanned; not moved", display(path));
  };
  auto file = ops.open_below(root, *relative, &link);
  if (!file && !link.empty()) return through_link();
  if (!file) {
    if (names_another_file(file.error())) return changed();
    return fail(file.error().wrap(reading));
  }
  // Another file than the scan read, or one of another size, is not read at all.
  if (scanned.identity && (*file)->status().identity != *scanned.identity) {
    return fail("{} is no longer the file that was scanned; not moved", display(path));
  }
  if (scanned.size && (*file)->status().size != *scanned.size) return changed();

  std::vector<char> buffer(kPieceBytes);
  // The id is formed from the digest before the copy is scrambled with it: the digest the scan
  // recorded, else one read from the file first.
  std::string sha256;
  if (scanned.sha256) {
    sha256 = *scanned.sha256;
  } else {
    auto read = file_sha256(**file, buffer, reading, nullptr);
    if (!read) return fail(read.error());
    sha256 = std::move(*read);
  }
  const uint64_t quarantined_unix = unix_now();
  auto reservation =
      reserve_id(ops, vault, fmt::format("{}-{}", quarantined_unix, sha256.substr(0, 12)));
  if (!reservation) return fail(reservation.error());

  auto copied = copy_scrambled(**file, *reservation, buffer, reading);
  if (!copied) return fail(copied.error());
  // Bytes other than those the id was formed from, or more than the file held when it was
  // opened: the file changed since the scan (or since the first read); the reservation takes
  // the copy away again.
  if (copied->sha256 != sha256 || copied->size != (*file)->status().size) return changed();
  if (auto linked = reservation->copy().link_into_place(); !linked) return fail(linked.error());
  reservation->copy_named();
  // The copy is read back before the record names the item, so that a listed item is whole.
  auto verified = copy_verifies(ops, *reservation, buffer, sha256);
  if (!verified) return fail(verified.error());
  if (!*verified) {
    return fail("vault copy of {} did not verify; original left in place", display(path));
  }

  const Item item{.id = reservation->id(),
                  .original_path = recorded_path(root, *relative, path),
                  .sha256 = sha256,
                  .size = copied->size,
                  .detections = {detections.begin(), detections.end()},
                  .quarantined_unix = quarantined_unix,
                  .mode = (*file)->status().permissions};
  auto record = ops.create(reservation->paths().record, kVaultFileMode,
                           vault_temporary_name(item.id, ".json"));
  if (!record) return fail(record.error());
  if (auto stored = write_and_link(**record, item_to_json_text(item)); !stored) {
    return fail(stored.error());
  }
  reservation->record_named();
  if (auto synced = ops.sync_folder(vault); !synced) return fail(synced.error());

  if (auto removed = remove_original(ops, root, *relative, path, (*file)->status(), item.size);
      !removed) {
    return fail(removed.error());
  }
  reservation->release();
  return item;
}

}  // namespace brackwen
