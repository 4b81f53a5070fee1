/*
 * Reads a fixed JSON catalog into Model records, works out how much memory each one needs, and
 * picks the one to recommend for a machine. Parsing goes through two field tables, and the table
 * for models also writes the records back out as JSON. Rating turns the machine's memory into a
 * graphics budget and a processor budget, then compares each need with the first and afterwards
 * the second. The pick works only on rated entries, so rate_models has to run before choose_model.
 * The functions share nothing but constants.
 */
#include "ai/model_catalog.h"

#include <cmath>
#include <limits>

#include "base/record_fields.h"

namespace brackwen {
namespace {

// Each entry has to carry all six fields of kModelFields, since each is required. The keys
// "source", "checked" and "note" are for readers of the text and fill no field. Entries stand in
// ascending download size, but the pick compares sizes itself, so order matters only between equal
// sizes.
constexpr std::string_view kCatalogText = R"json({
 "source": "registry manifests, layer sizes summed; each model's licence layer",
 "checked": "2025-06-01",
 "models": [
  {
   "name": "qwen3:0.6b",
   "download_bytes": 522653277,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "gemma3:1b",
   "download_bytes": 806067267,
   "license": "Gemma Terms of Use",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "llama3.2:1b",
   "download_bytes": 1321097844,
   "license": "Llama 3.2 Community License",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "qwen3:1.7b",
   "download_bytes": 1359292957,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "granite3.3:2b",
   "download_bytes": 1545321220,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": false
  },
  {
   "name": "llama3.2:3b",
   "download_bytes": 2019392628,
   "license": "Llama 3.2 Community License",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "phi4-mini:3.8b",
   "download_bytes": 2491876363,
   "license": "MIT",
   "permissive": true,
   "recommended": true,
   "reasoning": false
  },
  {
   "name": "qwen3:4b",
   "download_bytes": 2497293444,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "gemma3:4b",
   "download_bytes": 3350272259,
   "license": "Gemma Terms of Use",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "mistral:7b",
   "download_bytes": 4372823897,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": false
  },
  {
   "name": "qwen2.5-coder:7b",
   "download_bytes": 4683087074,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "llama3.1:8b",
   "download_bytes": 4920752841,
   "license": "Llama 3.1 Community License",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "granite3.3:8b",
   "download_bytes": 4942891236,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": false
  },
  {
   "name": "deepseek-r1:8b",
   "download_bytes": 5225375560,
   "license": "MIT",
   "permissive": true,
   "recommended": false,
   "reasoning": true
  },
  {
   "name": "qwen3:8b",
   "download_bytes": 5225387677,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "gemma3:12b",
   "download_bytes": 8164039587,
   "license": "Gemma Terms of Use",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "deepseek-r1:14b",
   "download_bytes": 8988111721,
   "license": "MIT",
   "permissive": true,
   "recommended": false,
   "reasoning": true
  },
  {
   "name": "phi4:14b",
   "download_bytes": 9053115905,
   "license": "MIT",
   "permissive": true,
   "recommended": true,
   "reasoning": false
  },
  {
   "name": "qwen3:14b",
   "download_bytes": 9276198077,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "gpt-oss:20b",
   "download_bytes": 13793441427,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "gemma3:27b",
   "download_bytes": 17413409507,
   "license": "Gemma Terms of Use",
   "permissive": false,
   "recommended": false,
   "reasoning": false
  },
  {
   "name": "qwen3:30b",
   "download_bytes": 18556698820,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  },
  {
   "name": "qwen3:32b",
   "download_bytes": 20201253341,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": false,
   "reasoning": true
  },
  {
   "name": "gpt-oss:120b",
   "download_bytes": 65369819443,
   "license": "Apache-2.0",
   "permissive": true,
   "recommended": true,
   "reasoning": true
  }
 ],
 "note": "reasoning models show their thinking before answering; slower for short explanations, so they are picked only when nothing else fits"
})json";

// One table serves both directions: read_model reads with it and serialize_model_fit writes with
// it, so renaming a key here changes the accepted input and the output together. The order counts
// too, because a model given as an array is read by position.
constexpr auto kModelFields = named_record_fields(
    "Model", required("name", &Model::name), required("download_bytes", &Model::download_bytes),
    required("license", &Model::license), required("permissive", &Model::permissive),
    required("recommended", &Model::recommended), required("reasoning", &Model::reasoning));

// Opening checks the form of the value and reading fills the fields. Only a failure of the second
// step gains the "struct Model" context here; one from opening is passed on as it is.
Result<Model> read_model(const Json& value) {
  auto fields = kModelFields.open(value);
  if (!fields) return fail(fields.error());
  auto model = kModelFields.read(*fields);
  if (!model) return fail(model.error().wrap("struct Model"));
  return model;
}

// The catalog's list of models. Its own failures name the catalog; a model's names the model.
struct ModelsField {
  using Record = Catalog;
  static constexpr bool kWriteMayFail = false;

  // The JSON key looked up, also the name under which kCatalogFields registers this field.
  std::string_view key;

  // Appends to `catalog.models` in document order, which later settles ties in choose_model. An
  // empty array is accepted and leaves the list empty.
  Status read(const RecordReader& reader, Catalog& catalog) const {
    auto list = reader.require(key);
    if (!list) return fail(list.error().wrap("struct Catalog"));
    if (!(*list)->is_array()) {
      return fail(Error("invalid type for `models`, expected a sequence").wrap("struct Catalog"));
    }
    for (const Json& entry : **list) {
      auto model = read_model(entry);
      // Returned without "struct Catalog", so that the message points at the model and not at the
      // list around it.
      if (!model) return fail(model.error());
      catalog.models.push_back(*std::move(model));
    }
    return {};
  }
};

constexpr auto kCatalogFields = named_record_fields("Catalog", ModelsField{"models"});

// Keeps the later entry among equals when `largest`, the earlier one otherwise.
const ModelFit* better(const ModelFit* best, const ModelFit& candidate, bool largest) {
  // The first candidate wins unopposed. The result points into the caller's vector, so it holds
  // only while that vector is unchanged.
  if (best == nullptr) return &candidate;
  const uint64_t size = candidate.model.download_bytes;
  const uint64_t best_size = best->model.download_bytes;
  // The two comparisons differ on purpose: `>=` lets a later equal size replace the best, `<`
  // keeps the earlier one.
  if (largest ? size >= best_size : size < best_size) return &candidate;
  return best;
}

}  // namespace

std::string_view builtin_catalog_text() { return kCatalogText; }

Result<Catalog> parse_catalog_json(std::string_view text) {
  auto document = parse_json(text);
  if (!document) return fail(document.error());
  return kCatalogFields.read(*document);
}

// The result is dereferenced unchecked, which relies on kCatalogText parsing; an edit to that text
// must keep it readable. Each call parses anew and returns its own copy.
Catalog builtin_catalog() { return *parse_catalog_json(kCatalogText); }

uint64_t saturating_count(double value) {
  // NaN needs its own test because it compares false with everything and would otherwise reach the
  // cast.
  if (std::isnan(value) || value <= 0) return 0;
  // The constant is 2^64, the first double past the range. Converting it or anything larger to
  // uint64_t is undefined behaviour, so the limit is returned before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

uint64_t gpu_budget(const SystemInfo& system) {
  // Dividing first keeps the product within 64 bits. 16 GiB, 17179869184 bytes, gives 5726623061 *
  // 2 = 11453246122.
  if (system.apple_silicon) return system.ram_bytes / 3 * 2;
  // Adapters are not added together: two cards of 8 GiB give a budget of 8 GiB, not 16. One that
  // reports no size is passed over.
  uint64_t largest = 0;
  for (const GpuInfo& gpu : system.gpus) {
    if (gpu.vram_bytes && *gpu.vram_bytes > largest) largest = *gpu.vram_bytes;
  }
  return largest;
}

uint64_t cpu_budget(const SystemInfo& system) {
  // 16 GiB gives 10307921510.4, cut to 10307921510.
  return saturating_count(static_cast<double>(system.ram_bytes) * 0.6);
}

ModelFit rate_each_model(const Model& model, uint64_t gpu_budget, uint64_t cpu_budget) {
  // For qwen3:8b, 5225387677 * 1.2 + 1e9 is 7270465212.4, so the need is 7270465212 bytes. That
  // fits a graphics budget of 8 GiB (8589934592).
  const double scaled = static_cast<double>(model.download_bytes) * 1.2;
  const uint64_t need = saturating_count(scaled + 1'000'000'000.0);
  FitClass fit = FitClass::kTooBig;
  // The graphics budget is tried first, so a model that fits both is rated kGpu. A need exactly
  // equal to a budget still fits.
  if (need <= gpu_budget) {
    fit = FitClass::kGpu;
  } else if (need <= cpu_budget) {
    fit = FitClass::kCpu;
  }
  return ModelFit{.model = model, .need_bytes = need, .fit = fit};
}

std::vector<ModelFit> rate_models(const SystemInfo& system, const std::vector<Model>& models) {
  // Both budgets depend on the machine alone, so they are computed once for the whole list.
  const uint64_t gpu = gpu_budget(system);
  const uint64_t cpu = cpu_budget(system);
  std::vector<ModelFit> fits;
  fits.reserve(models.size());
  for (const Model& model : models) fits.push_back(rate_each_model(model, gpu, cpu));
  return fits;
}

std::optional<ModelFit> choose_model(const std::vector<ModelFit>& fits) {
  struct Pass {
    FitClass fit;
    bool reasoning;
    bool largest;
  };
  // The order of the rows is the order of preference. With 8 GiB of video memory the first row
  // takes granite3.3:8b (need 6931469483), although the reasoning model qwen3:8b is larger and
  // fits as well. With no graphics budget and 16 GiB of memory the second row takes granite3.3:2b,
  // the smallest that qualifies. With 4 GiB and no graphics budget only the last row matches,
  // giving qwen3:0.6b.
  constexpr Pass kPasses[] = {{FitClass::kGpu, false, true},
                              {FitClass::kCpu, false, false},
                              {FitClass::kGpu, true, true},
                              {FitClass::kCpu, true, false}};
  for (const Pass& pass : kPasses) {
    const ModelFit* best = nullptr;
    for (const ModelFit& entry : fits) {
      // Both flags must be set. Entries rated kTooBig need no test of their own, as no pass asks
      // for that class.
      if (!entry.model.recommended || !entry.model.permissive) continue;
      if (entry.fit != pass.fit || entry.model.reasoning != pass.reasoning) continue;
      best = better(best, entry, pass.largest);
    }
    // The first pass with a match ends the search, so later rows never compete with it. The entry
    // is copied out, which frees the result from the lifetime of `fits`.
    if (best != nullptr) return *best;
  }
  return std::nullopt;
}

namespace {

// The JSON form of a fit: "gpu", "cpu" or "too-big".
std::string_view serialize_fit_class(FitClass fit) {
  // There is no default label, so compilers that check switches over enums can report a newly
  // added FitClass value.
  switch (fit) {
    case FitClass::kGpu:
      return "gpu";
    case FitClass::kCpu:
      return "cpu";
    case FitClass::kTooBig:
      break;
  }
  return "too-big";
}

}  // namespace

Json serialize_model_fit(const ModelFit& fit) {
  Json value = kModelFields.write(fit.model);
  // The two rating fields are added beside the model's own keys, giving one flat object.
  value["need_bytes"] = fit.need_bytes;
  value["fit"] = serialize_fit_class(fit.fit);
  return value;
}

}  // namespace brackwen
