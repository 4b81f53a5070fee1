/*
 * Gathers hardware, budgets, rated models, runtime status and installed models into one JSON
 * object. The slow sources are read into locals first, and the AI job's state is added last under
 * its lock.
 */
#include "commands/models_listing.h"

#include <mutex>

#include "ai/model_store.h"
#include "ai/rated_catalog.h"
#include "ai/runtime_status.h"

namespace brackwen {
namespace {

Json text_list(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list appear as [] and not as null.
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

}  // namespace

Json list_models(App& app) {
  const RatedCatalog& catalog = rated_catalog();
  const std::optional<ModelFit> pick = choose_model(catalog.models);
  // One settings value serves both the status and the installed list, so both describe the same
  // runtime configuration.
  const RuntimeSettings settings = runtime_settings(app.data_home);
  const RuntimeStatus runtime = runtime_status(settings, app.engine_dirs);
  const std::vector<std::string> installed = installed_models(settings);
  const std::vector<std::string> in_your_ollama = list_models_in_store(user_model_store_dir());

  Json models = Json::array();
  for (const ModelFit& fit : catalog.models) models.push_back(serialize_model_fit(fit));
  Json listing = Json::object();
  listing["hardware"] = serialize_system_info(catalog.system);
  listing["gpu_budget"] = gpu_budget(catalog.system);
  listing["cpu_budget"] = cpu_budget(catalog.system);
  listing["pick"] = pick ? Json(pick->model.name) : Json(nullptr);
  listing["models"] = std::move(models);
  listing["runtime"] = serialize_runtime_status(runtime);
  listing["installed"] = text_list(installed);
  listing["in_your_ollama"] = text_list(in_your_ollama);
  // Held to the end of the function, so busy, done, total and error belong to the same moment.
  // Taking it earlier would make AI jobs wait for the probes above.
  std::lock_guard lock(app.ai->mutex);
  const AiState& state = app.ai->value;
  listing["busy"] = state.slot.job() ? Json(*state.slot.job()) : Json(nullptr);
  listing["done"] = state.done;
  listing["total"] = state.total;
  listing["error"] = state.slot.error() ? Json(*state.slot.error()) : Json(nullptr);
  return listing;
}

}  // namespace brackwen
