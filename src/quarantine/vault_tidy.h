// What a move or a restore cut short by a crash leaves in the vault, and its clearing.
//
// A move and a restore each mark the item they work on with a small file in the vault folder,
// `{id}.moving` or `{id}.restoring` (the latter holding the path it writes to), locked for as
// long as they run; the files they write get their names only once whole (pending_file.h), so a
// crash leaves at most that marker, the names it was about to finish and, where the file system
// has no unnamed files, a temporary file of the vault's naming. A marker that no running
// program holds is such a leftover: tidy_vault finishes or undoes the interrupted step so that
// each file is in its place or in the vault, once, and removes the leftovers. It reports
// nothing; the user never has to act on them.
//
// Thread-safe: a marker that a running move or restore holds is left alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quarantine/vault_folder.h"

namespace brackwen {

enum class VaultMarker { kMoving, kRestoring };

// The marker of the item whose files are `paths`.
std::filesystem::path vault_marker_path(const VaultItemPaths& paths, VaultMarker marker);

// The temporary name, in the vault folder, of the item `id`'s file with `extension` (".vault",
// ".json") while it is written where the file system has no unnamed files.
std::string vault_temporary_name(std::string_view id, std::string_view extension);

// The temporary name, in the folder restored to, of the item `id`'s file while it is written
// there where the file system has no unnamed files.
std::string restore_temporary_name(std::string_view id);

// Clears what interrupted moves and restores left in `vault`:
// - a move that had named both files of its item: when the file still lies at the recorded
//   place with the recorded size and SHA-256, the item is taken away again (the file was never
//   removed); otherwise the item stays;
// - a move that had not named its record: its copy is removed; the file was never touched;
// - a restore that had named the restored file (the recorded bytes are at the place it wrote
//   to): the item is removed, as the restore would have done; otherwise the item stays, and a
//   temporary file of its naming at that place is removed;
// - temporary files of the vault's naming that no running move writes.
void tidy_vault(const std::filesystem::path& vault);

}  // namespace brackwen
