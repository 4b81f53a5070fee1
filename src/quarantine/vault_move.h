// Moving a file with detections into the vault.
//
// The move copies the file scrambled into the vault under a newly reserved id, piece by piece so
// that it never holds the file whole, gives the copy its name once it is whole and flushed, reads
// it back and checks it against the SHA-256 of the bytes read, stores its record (with the file's
// permission bits) the same way, and only then deletes the file, and only when the path still
// names the very file that was read. The item is listed from the moment its record has its name,
// so a listed item is always whole; the id's marker (vault_tidy.h) lets the next vault operation
// finish or undo a move that a crash cut short. The file is reached beneath the
// folder the scan (or the watch) reached it from, held open, without following any link on the
// way, and is moved only when it is the file the scan read. Whatever fails, the file stays where
// it was and the vault keeps nothing of the attempt.
//
// Thread-safe: moves from several threads may run at once, even of the same file; each reserves
// its own id, and at most one of them deletes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/held_folder.h"
#include "quarantine/vault_file_ops.h"
#include "quarantine/vault_item.h"
#include "report/detection.h"
#include "report/scan_report.h"

namespace brackwen {

// What a scan (or the watch) saw of a file: the folder it reached the file beneath without
// following any link, held open (the root its walk began with, or the folder the watch
// watches); the file it read (device and inode); and the SHA-256 and size it recorded for the
// file's bytes. None of the last three for a detection that only the resident daemon reported.
struct ScannedFile {
  std::shared_ptr<const HeldFolder> root;  // never null
  std::optional<FileIdentity> identity;
  std::optional<std::string> sha256;
  std::optional<uint64_t> size;
  // Where the file lies beneath `root` when that is not the moved path beneath root's path: for
  // a scan root that is a link to a file, the name of the file it leads to. None otherwise.
  std::optional<std::filesystem::path> below_root;
};

// What a scan of `roots` saw of `result`, with the root that holds its path held open: the
// longest one, opened as its walk opened it and checked to lead to the folder (or file) the walk
// began with; the path's own file-system root when no root holds it (a detection only the
// resident daemon reported, or a report from before the roots were kept), so that no link
// anywhere on its way is followed. A root that is a link to a file (the walk followed it) is
// taken at the file it leads to now, whose identity must still be the one the walk read. Fails with
// "{root} is no longer the folder that was scanned; not moved" when the root leads elsewhere now,
// and with "reading {result's path}" caused by the system's error when the root cannot be opened.
Result<ScannedFile> scanned_file(const FileResult& result, std::span<const ScanRoot> roots);

// Moves the regular file at `path` into `vault` (from vault_dir) with a copy of `detections`, and
// returns the new Item. `path` lies at or below `scanned.root`'s path; the file is reached
// beneath that held folder without following any link. An opened file that is not the file the
// scan read, or of another size than `scanned.size`, is refused before a byte is read, and the
// bytes copied must have the SHA-256 the scan recorded, so a path that names another file than
// the scan saw (a folder swapped for a link, a file replaced after the scan) moves nothing. When
// the scan recorded no digest, the file is read once for it before it is copied. The move holds
// about 1 MiB of the file at a time, whatever its size. It records where the file lies, the
// held folder's canonical path joined with the file's path beneath it (else the canonical form
// of `path`, else its absolute form), whatever bytes its name holds. Its id is
// "{unix seconds}-{first 12 digits of the SHA-256}", with "-2", "-3", ... added when the vault
// already holds an item of that id.
// Fails, leaving the file and the vault as they were, with:
//   "reading {}" caused by the system's error, when the file cannot be examined or read;
//   "{} is not a regular file" for a folder, a link or any other kind of file;
//   "{} is a link; not moved" when a folder on the way below the held folder is a link;
//   "{} is no longer the file that was scanned; not moved" when the path names another file;
//   "{} changed since it was scanned; not moved" when the file's size or bytes differ from
//   those the scan recorded (or changed while it was read);
//   the system's error alone when the vault files cannot be created, written or read back;
//   "vault copy of {} did not verify; original left in place";
//   "could not remove {}: {}; nothing quarantined", also when the path no longer names the file
//   that was read.
Result<Item> move_to_vault(const std::filesystem::path& vault, const std::filesystem::path& path,
                           std::span<const Detection> detections, const ScannedFile& scanned,
                           const VaultFileOps& ops = system_vault_file_ops());

}  // namespace brackwen
