#include "quarantine/vault_move.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/utf8.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "quarantine/sha256.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_scrambler.h"

namespace brackwen {
namespace {

// How many ids one move tries before giving up: the same bytes moved this often within one
// second means something is wrong, not that more names are needed.
constexpr int kMaxIdAttempts = 100;

constexpr unsigned kVaultFileMode = 0600;

// Both files of a reserved id, created empty and exclusively. Until release() the reservation
// removes them again when it goes, so that no failure leaves part of an item behind.
class Reservation {
 public:
  Reservation(const VaultFileOps& ops, std::string id, VaultItemPaths paths,
              std::unique_ptr<NewVaultFile> copy, std::unique_ptr<NewVaultFile> record)
      : ops_(&ops),
        id_(std::move(id)),
        paths_(std::move(paths)),
        copy_(std::move(copy)),
        record_(std::move(record)) {}
  Reservation(Reservation&& other) noexcept
      : ops_(std::exchange(other.ops_, nullptr)),
        id_(std::move(other.id_)),
        paths_(std::move(other.paths_)),
        copy_(std::move(other.copy_)),
        record_(std::move(other.record_)) {}
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  ~Reservation() {
    if (ops_ == nullptr) return;
    copy_.reset();
    record_.reset();
    // Each removal is tried whatever the other's outcome; a failure here cannot be helped.
    (void)ops_->remove(paths_.copy);
    (void)ops_->remove(paths_.record);
  }

  const std::string& id() const { return id_; }
  const VaultItemPaths& paths() const { return paths_; }
  NewVaultFile& copy() { return *copy_; }
  NewVaultFile& record() { return *record_; }

  // The item is complete: keep its files.
  void release() { ops_ = nullptr; }

 private:
  const VaultFileOps* ops_;
  std::string id_;
  VaultItemPaths paths_;
  std::unique_ptr<NewVaultFile> copy_;
  std::unique_ptr<NewVaultFile> record_;
};

// Creates both files of the first free id in the series "{base}", "{base}-2", "{base}-3", ...
// A name taken by another item, even one that appears between two attempts, is skipped.
Result<Reservation> reserve_id(const VaultFileOps& ops, const std::filesystem::path& vault,
                               const std::string& base) {
  const Error taken = os_error(EEXIST);
  for (int attempt = 1; attempt <= kMaxIdAttempts; ++attempt) {
    std::string id = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    auto paths = vault_item_paths(vault, id);
    if (!paths) return fail(paths.error());
    auto copy = ops.create(paths->copy, kVaultFileMode);
    if (!copy) {
      if (copy.error() == taken) continue;
      return fail(copy.error());
    }
    auto record = ops.create(paths->record, kVaultFileMode);
    if (!record) {
      copy->reset();
      (void)ops.remove(paths->copy);
      if (record.error() == taken) continue;
      return fail(record.error());
    }
    return Reservation(ops, std::move(id), std::move(*paths), std::move(*copy), std::move(*record));
  }
  return fail("no free vault id for {}", base);
}

Status write_and_flush(NewVaultFile& file, std::string_view bytes) {
  if (auto written = file.write(bytes); !written) return written;
  return file.sync_and_close();
}

// Reads the copy back and checks that it unscrambles to the digest of the bytes that were read.
Result<bool> copy_verifies(const VaultFileOps& ops, const Reservation& reservation,
                           const std::string& sha256) {
  auto stored = ops.read(reservation.paths().copy);
  if (!stored) return fail(stored.error());
  scramble_vault_bytes(reservation.id(), stored->bytes);
  return sha256_hex(stored->bytes) == sha256;
}

// Whether `error` says that the path no longer reaches the file the walk saw: a link where it
// saw a folder, or another file in the entry's place.
bool names_another_file(const Error& error) {
  return error == os_error(ELOOP) || error == os_error(ESTALE);
}

// Deletes the file only when `path` still names the file that was read, unchanged in size.
Status remove_original(const VaultFileOps& ops, const std::filesystem::path& root,
                       const std::filesystem::path& path, const FileStamp& read_stamp,
                       uint64_t bytes_read) {
  auto now = ops.stamp(path);
  if (!now) {
    return fail("could not remove {}: {}; nothing quarantined", display(path),
                now.error().full_text());
  }
  const auto changed = [&] {
    return fail("could not remove {}: the file changed after it was read; nothing quarantined",
                display(path));
  };
  if (*now != read_stamp || now->size != bytes_read) return changed();
  if (auto removed = ops.remove_below(root, path, read_stamp); !removed) {
    if (names_another_file(removed.error())) return changed();
    return fail("could not remove {}: {}; nothing quarantined", display(path),
                removed.error().full_text());
  }
  return {};
}

// Where the file lies, as a restore will need it: the canonical form, else at least an absolute
// one, else the path as given.
std::filesystem::path recorded_path(const std::filesystem::path& path) {
  if (auto canonical = canonical_path(path)) return *canonical;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

}  // namespace

ScannedFile scanned_file(const FileResult& result, std::span<const std::filesystem::path> roots) {
  ScannedFile scanned{
      .root = result.path.is_absolute() ? result.path.root_path() : std::filesystem::path("."),
      .sha256 = result.sha256};
  std::size_t longest = 0;
  for (const std::filesystem::path& root : roots) {
    if (path_is_inside(result.path, root) && root.native().size() >= longest) {
      scanned.root = root;
      longest = root.native().size();
    }
  }
  return scanned;
}

Result<Item> move_to_vault(const std::filesystem::path& vault, const std::filesystem::path& path,
                           std::span<const Detection> detections, const ScannedFile& scanned,
                           const VaultFileOps& ops) {
  auto stamp = ops.stamp(path);
  if (!stamp) return fail(stamp.error().wrap("reading {}", display(path)));
  if (stamp->type != FileType::kRegular) return fail("{} is not a regular file", display(path));
  const auto changed = [&] {
    return fail("{} changed since it was scanned; not moved", display(path));
  };
  auto contents = ops.read_below(scanned.root, path);
  if (!contents) {
    if (names_another_file(contents.error())) return changed();
    return fail(contents.error().wrap("reading {}", display(path)));
  }
  const std::string sha256 = sha256_hex(contents->bytes);
  if (scanned.sha256 && *scanned.sha256 != sha256) return changed();

  Item item{.original_path = recorded_path(path),
            .sha256 = sha256,
            .size = contents->bytes.size(),
            .detections = {detections.begin(), detections.end()},
            .quarantined_unix = unix_now()};
  auto reservation = reserve_id(
      ops, vault, fmt::format("{}-{}", item.quarantined_unix, item.sha256.substr(0, 12)));
  if (!reservation) return fail(reservation.error());
  item.id = reservation->id();

  auto record = item_to_json_text(item);
  if (!record) return fail(record.error());
  // Scramble the one buffer in place and drop it once written, so that the move never holds
  // more than one copy of the file in memory.
  scramble_vault_bytes(item.id, contents->bytes);
  Status written = write_and_flush(reservation->copy(), contents->bytes);
  std::string().swap(contents->bytes);
  if (!written) return fail(written.error());
  if (auto stored = write_and_flush(reservation->record(), *record); !stored) {
    return fail(stored.error());
  }
  if (auto synced = ops.sync_folder(vault); !synced) return fail(synced.error());

  auto verified = copy_verifies(ops, *reservation, item.sha256);
  if (!verified) return fail(verified.error());
  if (!*verified) {
    return fail("vault copy of {} did not verify; original left in place", display(path));
  }
  if (auto removed = remove_original(ops, scanned.root, path, contents->stamp, item.size);
      !removed) {
    return fail(removed.error());
  }
  reservation->release();
  return item;
}

}  // namespace brackwen
