// The catalog rated for this machine, built once per process, and the model explanations use.
//
// The first caller of rated_catalog() probes the machine (outside programs included) and rates
// the built-in catalog; callers that arrive meanwhile wait for it. Afterwards the value is read
// without a lock and never changes, so graphics cards or memory that change while the program
// runs are seen only after a restart. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/model_catalog.h"
#include "ai/runtime_settings.h"
#include "ai/system_info.h"

namespace brackwen {

struct RatedCatalog {
  SystemInfo system;
  std::vector<ModelFit> models;  // one per catalog entry, in catalog order
};

// The process-wide RatedCatalog, built on first use: probe_system(), then the built-in catalog
// rated for it.
const RatedCatalog& rated_catalog();

// The model explanations use among `installed` (names in listing form): the pick when it is
// installed; else the first entry in catalog order that is not too big, is permissive and is
// installed; else none.
std::optional<std::string> choose_installed_model(const std::vector<ModelFit>& models,
                                                  const std::vector<std::string>& installed);

// choose_installed_model() over rated_catalog() and the models in the settings' store, which is
// listed anew on every call.
std::optional<std::string> find_installed_model(const RuntimeSettings& settings);

}  // namespace brackwen
