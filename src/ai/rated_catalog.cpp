/*
 * Turns one probe of the machine into ratings that last for the whole process, then matches them
 * against whatever models the store lists at the moment of the call, so the ratings stay fixed
 * while the choice can still change.
 */
#include "ai/rated_catalog.h"

#include <algorithm>

#include "ai/model_store.h"

namespace brackwen {
namespace {

// probe_system(), then the built-in catalog rated for it.
RatedCatalog init_model_catalog() {
  SystemInfo system = probe_system();
  std::vector<ModelFit> models = rate_models(system, builtin_catalog().models);
  return RatedCatalog{.system = std::move(system), .models = std::move(models)};
}

}  // namespace

const RatedCatalog& rated_catalog() {
  // The language runs this initializer once even when several threads arrive together; if it
  // throws, the next caller tries again.
  static const RatedCatalog catalog = init_model_catalog();
  return catalog;
}

std::optional<std::string> choose_installed_model(const std::vector<ModelFit>& models,
                                                  const std::vector<std::string>& installed) {
  const auto is_installed = [&](const std::string& name) {
    return std::find(installed.begin(), installed.end(), name) != installed.end();
  };
  // choose_model is not given `installed`, so its pick may be absent there. With pick A and only B
  // installed, the loop below returns B if it passes both tests.
  if (auto pick = choose_model(models); pick && is_installed(pick->model.name)) {
    return pick->model.name;
  }
  for (const ModelFit& entry : models) {
    if (entry.fit != FitClass::kTooBig && entry.model.permissive &&
        is_installed(entry.model.name)) {
      return entry.model.name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_installed_model(const RuntimeSettings& settings) {
  const RatedCatalog& catalog = rated_catalog();
  return choose_installed_model(catalog.models, installed_models(settings));
}

}  // namespace brackwen
