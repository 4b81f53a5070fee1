// Claiming one vault item before a restore or a deletion acts on it.
//
// A restore and a deletion of the same item sent at once must not both act: one would remove
// the copy the other is writing back, and each would answer as if it alone had run. So each
// first claims the item, an exclusive lock on its record `{id}.json`, and holds the claim until
// it is done. A second one waits for the first; when the first removed the item, the second is
// told that the item is no longer in the vault, so every answer agrees with what is on disk.
// The claim goes with the process, so a crash leaves no item claimed; moves and listings take
// no claim.
//
// ClaimedItem is move-only; claim_vault_item is thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/file_lock.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_item.h"

namespace brackwen {

struct ClaimedItem {
  Item item;             // the record, read while claimed
  VaultItemPaths paths;  // the item's two files
  FileLock claim;        // held on the record until the caller is done
};

// A claimed item whose record may not be an Item: `item` holds the JSON reader's error then.
struct ClaimedRecord {
  Result<Item> item;
  VaultItemPaths paths;
  FileLock claim;
};

// Claims the item `id` in `vault`, waiting while another restore or deletion holds it, and reads
// its record. Fails with read_vault_item's errors ("not a quarantine id: {}", "no quarantined
// item {}" caused by the system's error, the JSON reader's error), or with "vault item {} is no
// longer in the vault; it was restored or deleted meanwhile" when the one that held it first
// removed it.
Result<ClaimedItem> claim_vault_item(const std::filesystem::path& vault, std::string_view id);

// As claim_vault_item, also when the record is there but is no Item (empty, cut short, too
// large): only an id that is not accepted, a record that cannot be opened or one removed
// meanwhile fail the claim.
Result<ClaimedRecord> claim_vault_record(const std::filesystem::path& vault, std::string_view id);

}  // namespace brackwen
