/*
 * Collects the application's state into one JSON object, turning each source that yields nothing
 * into null or 0 so the page still gets an answer. Shared fields are read under their own short
 * locks. The values therefore come from slightly different moments and do not form one snapshot.
 */
#include "commands/overview.h"

#include "base/data_folder.h"
#include "base/utf8.h"
#include "base/version.h"
#include "jobs/scan_job.h"
#include "jobs/watch_folders.h"
#include "platform/executable_file.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_items.h"
#include "update/database_inventory.h"
#include "update/last_update.h"

namespace brackwen {
namespace {

// The operating system the page is told about.
constexpr std::string_view kOsName = "linux";

uint64_t count_vault_items(const App& app) {
  auto vault = vault_dir(app.data_home);
  // A vault folder that cannot be had and a list that cannot be read both count as 0, so the page
  // cannot tell them from an empty vault.
  if (!vault) return 0;
  auto items = list_vault_items(*vault);
  return items ? items->size() : 0;
}

Json tool_value(const App& app, std::string_view tool, std::string_view variable) {
  auto value = tool_location_to_value(find_tool(tool, variable, app.engine_dirs));
  return value ? std::move(*value) : Json(nullptr);
}

bool scanning(const App& app) {
  // The scan slot has no lock of its own here; it is read under the mutex of scan_job, as
  // running_slot() does too.
  std::lock_guard lock(app.scan_job.mutex);
  return app.scan_slot.running();
}

}  // namespace

std::optional<Json> tool_location_to_value(std::optional<ToolLocation> location) {
  if (!location) return std::nullopt;
  Json value = Json::object();
  value["path"] = display(location->path);
  // Only the source is moved out. The path must stay intact because it is read once more for
  // "runs".
  value["source"] = std::move(location->source);
  // An override variable is taken even when it names nothing that runs; the page says so.
  value["runs"] = is_executable_file(location->path);
  return value;
}

Json overview_json(App& app) {
  const uint64_t vault_items = count_vault_items(app);
  const std::filesystem::path db_dir = DataFolder(app.data_home).databases();
  Json overview = Json::object();
  overview["version"] = std::string(kVersion);
  overview["os"] = std::string(kOsName);
  overview["home"] = display(app.data_home);
  {
    // The block ends the lock before the files below are read, so disk access does not hold up
    // whoever updates the load status.
    std::lock_guard lock(app.load_status.mutex);
    overview["load"] = load_status_to_value(app.load_status.value);
  }
  overview["signatures"] = database_inventory_value(db_dir);
  overview["db_dir"] = display(db_dir);
  const auto last_update = read_last_update(app.data_home);
  overview["last_update"] = last_update ? last_update_to_value(*last_update) : Json(nullptr);
  overview["engine"] = tool_value(app, "clamd", "BRACKWEN_CLAMD");
  overview["updater"] = tool_value(app, "freshclam", "BRACKWEN_FRESHCLAM");
  overview["vault_items"] = vault_items;
  overview["watch"] = watch_status_json(app);
  {
    std::lock_guard lock(app.update.mutex);
    overview["updating"] = app.update.value.slot.running();
  }
  overview["scanning"] = scanning(app);
  return overview;
}

}  // namespace brackwen
