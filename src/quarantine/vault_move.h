// Moving a file with detections into the vault.
//
// The move copies the file scrambled into the vault under a newly reserved id, piece by piece so
// that it never holds the file whole, stores its record, flushes both to disk, reads the copy
// back and checks it against the SHA-256 of the bytes read, and only then deletes the file, and
// only when the path still names the very file that was read. Whatever fails, the file stays
// where it was and the vault keeps nothing of the attempt.
//
// Thread-safe: moves from several threads may run at once, even of the same file; each reserves
// its own id, and at most one of them deletes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "quarantine/vault_file_ops.h"
#include "quarantine/vault_item.h"
#include "scan/detection.h"

namespace brackwen {

// What the scan saw of a file: the folder its walk started from, below which it followed no
// link, and the SHA-256 and size it recorded for the file's bytes (none when the scan did not
// read them, as for a detection that only the resident daemon reported). A scan records no
// device or inode, so a file is known as the scanned one by its size and digest.
struct ScannedFile {
  std::filesystem::path root;
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
};

// What a scan of `roots` saw of `result`: the root that holds its path (the longest one; the
// path's own file-system root when none does, so that no link anywhere in it is followed), and
// the SHA-256 the scan recorded with the size it recorded beside it.
ScannedFile scanned_file(const FileResult& result, std::span<const std::filesystem::path> roots);

// Moves the regular file at `path` into `vault` (from vault_dir) with a copy of `detections`, and
// returns the new Item. The file is opened without following a link below `scanned.root`. An
// opened file of another size than `scanned.size` is refused before a byte is read, and the
// bytes copied must have the SHA-256 the scan recorded, so a path that names another file than
// the scan saw (a folder swapped for a link, a file replaced after the scan) moves nothing. When
// the scan recorded no digest, the file is read once for it before it is copied. The move holds
// about 1 MiB of the file at a time, whatever its size. It records the file's canonical path
// (else its absolute path), whatever bytes its name holds. Its id is
// "{unix seconds}-{first 12 digits of the SHA-256}", with "-2", "-3", ... added when the vault
// already holds an item of that id.
// Fails, leaving the file and the vault as they were, with:
//   "reading {}" caused by the system's error, when the file cannot be examined or read;
//   "{} is not a regular file" for a folder, a link or any other kind of file;
//   "{} changed since it was scanned; not moved" when a folder below the root is now a link, or
//   the file's size or bytes differ from those the scan recorded (or changed while it was read);
//   the system's error alone when the vault files cannot be created, written or read back;
//   "vault copy of {} did not verify; original left in place";
//   "could not remove {}: {}; nothing quarantined", also when the path no longer names the file
//   that was read.
Result<Item> move_to_vault(const std::filesystem::path& vault, const std::filesystem::path& path,
                           std::span<const Detection> detections, const ScannedFile& scanned,
                           const VaultFileOps& ops = system_vault_file_ops());

}  // namespace brackwen
