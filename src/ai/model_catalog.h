// The built-in catalog of 24 models, and its rating against one machine's memory.
//
// The catalog is a fixed JSON text built into the program ("models.json"). Rating gives every
// entry the memory it needs and where it can run: on the graphics card when the need fits the
// graphics budget, else on the processor when it fits the processor budget, else nowhere.
// choose_model picks the one model the program recommends. Pure functions on values;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/system_info.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

struct Model {
  std::string name;  // "model:tag", as the store lists models of the default namespace
  uint64_t download_bytes = 0;
  std::string license;
  bool permissive = false;   // the licence is a permissive one
  bool recommended = false;  // the model may be picked
  bool reasoning = false;    // it prints its thinking first; picked only when nothing else fits
};

struct Catalog {
  std::vector<Model> models;
};

// The built-in catalog text (models.json).
std::string_view builtin_catalog_text();

// Reads a Catalog from JSON text: each record an object by field name (other keys skipped) or
// an array in field order; a missing or repeated field, a value of another type and anything
// but white space after the document are errors naming "struct Model" or "struct Catalog".
Result<Catalog> parse_catalog_json(std::string_view text);

// The built-in catalog, which always reads.
Catalog builtin_catalog();

enum class FitClass { kGpu, kCpu, kTooBig };

struct ModelFit {
  Model model;
  uint64_t need_bytes = 0;
  FitClass fit = FitClass::kTooBig;
};

// A double as an unsigned 64-bit count: truncated toward zero; negative or not a number gives
// 0, a value above the largest count gives the largest count.
uint64_t saturating_count(double value);

// Two-thirds of the memory (in thirds rounded down) on unified memory; otherwise the largest
// video memory among the adapters that report one, 0 when none does.
uint64_t gpu_budget(const SystemInfo& system);

// 60 % of the memory, truncated.
uint64_t cpu_budget(const SystemInfo& system);

// One entry against the two budgets: need = download size * 1.2 + 1e9, truncated.
ModelFit rate_each_model(const Model& model, uint64_t gpu_budget, uint64_t cpu_budget);

// Every model rated for `system`, in the same order.
std::vector<ModelFit> rate_models(const SystemInfo& system, const std::vector<Model>& models);

// The pick among the recommended, permissive entries: the largest non-reasoning model on the
// graphics card, else the smallest non-reasoning one on the processor, else the same two
// passes over reasoning models; none when nothing fits.
std::optional<ModelFit> choose_model(const std::vector<ModelFit>& fits);

// The entry as JSON, with need_bytes and fit ("gpu", "cpu" or "too-big") added.
Json serialize_model_fit(const ModelFit& fit);

}  // namespace brackwen
