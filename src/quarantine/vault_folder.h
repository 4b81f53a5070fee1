// The vault folder and the names of an item's two files in it.
//
// The vault is the folder `quarantine` in the data folder, private to the user. Each item is
// `{id}.vault` (the scrambled copy) and `{id}.json` (its record). An id is accepted only when it
// is a non-empty run of ASCII letters, digits and "-", so no accepted id can name a file outside
// the vault folder.
//
// Free functions without state: thread-safe. Nothing guards the folder; each call works on the
// files of one id.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "quarantine/vault_item.h"

namespace brackwen {

// `data_home`/quarantine, created (with every missing parent) when missing; the folder itself is
// created readable by its owner only. What interrupted moves and restores left there is cleared
// first (tidy_vault, vault_tidy.h), so every vault operation, which starts here, finds whole
// items only. Fails with "vault folder {} is not a folder" when something
// else stands there, else with "could not create the vault folder {}: {}" holding the system's
// error text; neither has a cause, so every caller shows the whole text.
Result<std::filesystem::path> vault_dir(const std::filesystem::path& data_home);

// True when the vault accepts `id`: not empty, only ASCII letters, digits and "-".
bool is_vault_id(std::string_view id);

struct VaultItemPaths {
  std::filesystem::path copy;    // {id}.vault
  std::filesystem::path record;  // {id}.json
};

// The two file paths of `id` in `vault`; touches no file. Fails with "not a quarantine id: {}"
// when the id is not accepted.
Result<VaultItemPaths> vault_item_paths(const std::filesystem::path& vault, std::string_view id);

// The record of `id`, read from `{id}.json` (the copy is not opened). Fails with
// "not a quarantine id: {}"; "no quarantined item {}" caused by the system's error when the record
// cannot be read; or the JSON reader's error alone when it is not an Item.
Result<Item> read_vault_item(const std::filesystem::path& vault, std::string_view id);

}  // namespace brackwen
