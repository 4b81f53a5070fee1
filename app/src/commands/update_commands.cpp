/*
 * Builds one JSON answer from the update job's state in memory and from what the data folder and
 * the tool look-up give at the moment of the call.
 */
#include "commands/update_commands.h"

#include "base/data_folder.h"
#include "commands/overview.h"
#include "tools/tool_location.h"
#include "update/database_inventory.h"
#include "update/last_update.h"
#include "update/rules_manifest.h"

namespace brackwen {

Json collect_update_status(App& app) {
  // Held until the return, so the slot and its lines cannot change while the files are read.
  std::lock_guard lock(app.update.mutex);
  const auto last = read_last_update(app.data_home);
  Json status = Json::object();
  status["running"] = app.update.value.slot.running();
  status["lines"] = app.update.value.lines.shown();
  status["last"] = last ? last_update_to_value(*last) : Json(nullptr);
  status["signatures"] = database_inventory_value(DataFolder(app.data_home).databases());
  const auto rules = read_manifest(DataFolder(app.data_home).rules());
  status["rules"] = rules ? manifest_to_value(*rules) : Json(nullptr);
  {
    // The inner scope releases the load status before the updater look-up, so that search does not
    // hold up code waiting for it.
    std::lock_guard load_lock(app.load_status.mutex);
    status["load"] = load_status_to_value(app.load_status.value);
  }
  auto updater =
      tool_location_to_value(find_tool("freshclam", "BRACKWEN_FRESHCLAM", app.engine_dirs));
  status["updater"] = updater ? std::move(*updater) : Json(nullptr);
  return status;
}

}  // namespace brackwen
