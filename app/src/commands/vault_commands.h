// The bodies of the vault's page commands: vault_list, vault_delete, vault_restore and
// quarantine_file.
//
// Each body runs synchronously on a command task and answers the command's JSON value, or an
// error whose full_text() is exactly the text the page shows (the outermost message alone where
// the command shows only that). vault_list_json, delete_from_vault and restore_from_vault take no
// lock; quarantine_report_file holds App.last_report across the whole move, then takes
// App.scan_job and the job's result lock, in the order App states.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "state/app.h"

namespace brackwen {

// Body of `vault_list`: {"dir": the vault folder, "items": one row per item, oldest first}, each
// row {"id", "original_path", "size", "sha256", "detections", "quarantined_unix"}, the path in
// the text form a report shows it in (path_text). Fails with the system's error alone when the
// vault folder cannot be made or listed.
Result<Json> vault_list_json(const App& app);

// Body of `vault_delete`: removes the item `id` and answers its original path as text. Fails with
// the vault's error and its causes (see delete_vault_item). The last report's mark of the item
// goes (see forget_vault_item).
Result<Json> delete_from_vault(App& app, std::string_view id);

// Body of `vault_restore`: writes the item `id` back to its original path, removes it from the
// vault and answers that path as text. Fails with the vault's error and its causes (see
// restore_vault_item); an occupied path is never replaced. The last report's mark of the item
// goes (see forget_vault_item), so the file that is back can be moved to the vault again.
Result<Json> restore_from_vault(App& app, std::string_view id);

// Body of `quarantine_file`: moves the first file of the last report whose path, in the text form
// the report shows, equals `path` (compared element by element) and that has a detection into
// the vault, marks that result with the new id in App.last_report, in last-scan.json and in the
// finished scan job's result, and answers the id as text. Fails, leaving the report unchanged,
// with "no scan report", "{} has no detection in the last scan", "already in the vault as {}" or
// the move's error with its causes. When only last-scan.json cannot be written, the file is in
// the vault and marked in memory and the answer is the id all the same; App.scan_unsaved then
// says "the move of {path} into the vault as {id} could not be saved in the report: {error}; ..."
// (a write that succeeds clears it). Holds App.report_writes throughout and App.last_report only
// to copy the result out and to mark it, so a status poll never waits for the move.
Result<Json> quarantine_report_file(App& app, std::string_view path);

}  // namespace brackwen
