// Moving a file with detections into the vault.
//
// The move reads the file, stores a scrambled copy and its record under a newly reserved id,
// flushes both to disk, reads the copy back and checks it against the SHA-256 of the bytes read,
// and only then deletes the file, and only when the path still names the very file that was read.
// Whatever fails, the file stays where it was and the vault keeps nothing of the attempt.
//
// Thread-safe: moves from several threads may run at once, even of the same file; each reserves
// its own id, and at most one of them deletes the file.
#pragma once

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
// link, and the SHA-256 it recorded for the file's bytes (none when the scan did not read them,
// as for a detection that only the resident daemon reported).
struct ScannedFile {
  std::filesystem::path root;
  std::optional<std::string> sha256;
};

// Moves the regular file at `path` into `vault` (from vault_dir) with a copy of `detections`, and
// returns the new Item. The file is read without following a link below `scanned.root`, and it
// is moved only when the bytes read have the SHA-256 the scan recorded, so a path that names
// another file than the scan saw (a folder swapped for a link, a name shown with U+FFFD that
// now matches a different file) moves nothing. It records the file's canonical path (else its
// absolute path). Its id is
// "{unix seconds}-{first 12 digits of the SHA-256}", with "-2",
// "-3", ... added when the vault already holds an item of that id.
// Fails, leaving the file and the vault as they were, with:
//   "reading {}" caused by the system's error, when the file cannot be examined or read;
//   "{} is not a regular file" for a folder, a link or any other kind of file;
//   "{} changed since it was scanned; not moved" when a folder below the root is now a link or
//   the bytes differ from those the scan recorded;
//   the system's error alone when the vault files cannot be created, written or read back;
//   "path contains invalid UTF-8 characters" when the file's path cannot be recorded;
//   "vault copy of {} did not verify; original left in place";
//   "could not remove {}: {}; nothing quarantined", also when the path no longer names the file
//   that was read.
// What a scan of `roots` saw of `result`: the root that holds its path (the longest one; the
// path's own file-system root when none does, so that no link anywhere in it is followed) and
// the SHA-256 the scan recorded.
ScannedFile scanned_file(const FileResult& result, std::span<const std::filesystem::path> roots);

Result<Item> move_to_vault(const std::filesystem::path& vault, const std::filesystem::path& path,
                           std::span<const Detection> detections, const ScannedFile& scanned,
                           const VaultFileOps& ops = system_vault_file_ops());

}  // namespace brackwen
