#include "jobs/update_status.h"

#include "jobs/overview.h"
#include "tools/tool_location.h"
#include "update/database_inventory.h"
#include "update/last_update.h"

namespace brackwen {
namespace {

// The installed rule package's manifest (manifest_to_value of read_manifest) once the rule
// package library is part of this build; until then no package counts as installed.
Json rules_value(const App&) { return Json(nullptr); }

}  // namespace

Json collect_update_status(App& app) {
  std::lock_guard lock(app.update.mutex);
  const auto last = read_last_update(app.data_home);
  Json status = Json::object();
  status["running"] = app.update.value.running;
  status["lines"] = app.update.value.lines;
  status["last"] = last ? last_update_to_value(*last) : Json(nullptr);
  status["signatures"] = database_inventory_value(app.data_home / "db" / "clamav");
  status["rules"] = rules_value(app);
  {
    std::lock_guard load_lock(app.load_status.mutex);
    status["load"] = load_status_to_value(app.load_status.value);
  }
  auto updater = tool_location_to_value(find_tool("freshclam", "BRACKWEN_FRESHCLAM"));
  status["updater"] = updater ? std::move(*updater) : Json(nullptr);
  return status;
}

}  // namespace brackwen
