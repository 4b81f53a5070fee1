// Choosing between the index file and the signature files for one database folder.
//
// open_or_build_index() describes the folder by its Fingerprint, maps the index file named
// after it when one is there and usable, and otherwise reads the folder, writes a new index
// through a temporary sibling ("{name}.tmp-{pid}", forced to disk, renamed into place only
// when nothing is there yet), maps it and deletes the older index files of the same folder.
// Trouble with index files never fails a load: the database is then held in memory
// (IndexNotUsed). Two processes may build the same index at once; both end with a good index.
// A build reads the whole folder onto the heap first; that memory is handed back to the system
// (release_free_heap) before the new index is mapped, so the database returned after a build
// holds what one opened from an existing index holds.
//
// Runs on the caller's thread; touches only files in the index folder whose names begin with
// this folder's "clamav-{dir hash}-" prefix.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "clamav/signature_db.h"
#include "platform/folder_entries.h"

namespace brackwen {

// The database of `db_dir`, with `index` recording how the index served it; a new index is
// renamed into place in the way `rename` says. Fails only when the folder cannot be
// fingerprinted or read from its files.
Result<SignatureDb> open_or_build_index(const std::filesystem::path& db_dir, bool pua,
                                        const std::filesystem::path& index_dir,
                                        NoReplaceRename rename = NoReplaceRename::kSystemFlag);

}  // namespace brackwen
