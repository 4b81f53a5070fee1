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
#include <span>

#include "base/error.h"
#include "quarantine/vault_file_ops.h"
#include "quarantine/vault_item.h"
#include "scan/detection.h"

namespace brackwen {

// Moves the regular file at `path` into `vault` (from vault_dir) with a copy of `detections`, and
// returns the new Item. It records the file's canonical path (else its absolute path). Its id is
// "{unix seconds}-{first 12 digits of the SHA-256}", with "-2",
// "-3", ... added when the vault already holds an item of that id.
// Fails, leaving the file and the vault as they were, with:
//   "reading {}" caused by the system's error, when the file cannot be examined or read;
//   "{} is not a regular file" for a folder, a link or any other kind of file;
//   the system's error alone when the vault files cannot be created, written or read back;
//   "path contains invalid UTF-8 characters" when the file's path cannot be recorded;
//   "vault copy of {} did not verify; original left in place";
//   "could not remove {}: {}; nothing quarantined", also when the path no longer names the file
//   that was read.
Result<Item> move_to_vault(const std::filesystem::path& vault, const std::filesystem::path& path,
                           std::span<const Detection> detections,
                           const VaultFileOps& ops = system_vault_file_ops());

}  // namespace brackwen
