// Listing, deleting and restoring the items of the vault.
//
// An item is present while its record `{id}.json` can be read. Listing reads every record anew;
// deleting removes the copy and then the record; restoring checks the copy against the recorded
// SHA-256, writes the bytes to a path where nothing exists (never replacing a file, never
// following a link there or on the way there, only through folders the user can trust), with
// the permission bits the file had, named only once whole, and only then removes the item.
//
// Free functions without state: thread-safe. A restore and a deletion of one item take turns
// through the item's claim (vault_claim.h); a listing may see an item that is being removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarantine/vault_file_ops.h"
#include "quarantine/vault_item.h"

namespace brackwen {

// Every record in `vault` whose name ends in ".json" (case-sensitive) that parses as an Item,
// sorted by id byte by byte (stable). Entries that cannot be read (a folder, a dangling link, a
// record without read permission, one over kMaxDataFileBytes) or do not parse are skipped.
// Fails with the system's error alone when the folder cannot be listed.
Result<std::vector<Item>> list_vault_items(const std::filesystem::path& vault);

// Removes the item `id` and returns its record. The item is claimed first (vault_claim.h): a
// restore or deletion of it already under way is waited for. An item whose record is there but
// is no Item (empty, cut short) is removed too, and the call fails with "vault item {} was
// damaged (its record could not be read: {}); it was removed". Fails with claim_vault_item's
// errors (nothing changed; "vault item {} is no longer in the vault; it was restored or deleted
// meanwhile" when the one waited for removed it), or with the system's error alone when a
// removal fails: the record then stays listed (and, when the copy could not be removed, the copy
// too).
Result<Item> delete_vault_item(const std::filesystem::path& vault, std::string_view id,
                               const VaultFileOps& ops = system_vault_file_ops());

// Writes the item `id` back to `target`, else to its recorded `original_path`, removes the item,
// and returns the path written. The item is claimed first and held to the end, as by
// delete_vault_item. Fails with claim_vault_item's errors; "not a quarantine id: {}" when the
// record's own id is not accepted; "vault item {} records a relative path {}; not restored" when
// that path would be the target; "{} already exists; move or rename that file first" when
// anything, a link included, is at the target; "{folder} is now a link; not restored" when a
// folder on the way to the target is a link (the folders are reached from the file system's root
// without following any); "{folder} belongs to {owner} and others may write to it; not
// restored" or "{folder} belongs to {owner}, not to the owner of the folder it lies in; not
// restored" for a folder on the way that the user cannot trust (HeldFolder::open_trusted), the
// owner by name, else as "user {id}"; "vault item {} is being restored already" while a
// restore's marker stands; "reading {}" (the copy) caused by the system's error when the copy
// cannot be read; "vault item {} is damaged (SHA-256 mismatch); not restored"; or the system's
// error alone. A failure before the file is in place leaves the item
// and nothing at the target (folders made on the way stay, private to the user); a failed
// removal afterwards leaves the file in place and the record listed until the next vault
// operation finishes the restore (vault_tidy.h). The file gets the item's recorded permission
// bits less setuid, setgid and sticky, and 0600 when the item has none.
Result<std::filesystem::path> restore_vault_item(
    const std::filesystem::path& vault, std::string_view id,
    const std::optional<std::filesystem::path>& target = std::nullopt,
    const VaultFileOps& ops = system_vault_file_ops());

}  // namespace brackwen
