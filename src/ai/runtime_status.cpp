/*
 * Gathers what is known of the local model runtime into one RuntimeStatus and turns that into
 * JSON. runtime_status combines the program search with two independent HTTP queries, for the
 * version and for the model names, and takes from each answer only members of the expected type. A
 * missing or oddly shaped answer therefore shows as an absent version or an empty list, not as an
 * error.
 */
#include "ai/runtime_status.h"

#include "ai/runtime_http.h"
#include "base/json.h"
#include "base/utf8.h"

namespace brackwen {
namespace {

// The member `key` of `value` when `value` is an object holding it; nullptr otherwise.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  // The pointer leads into value, so it must not outlive the document it was taken from.
  return found == value.end() ? nullptr : &*found;
}

// The `name` text of every element that is an object holding one, in order, repeats kept.
std::vector<std::string> collect_model_names(const Json& elements) {
  std::vector<std::string> names;
  for (const Json& element : elements) {
    const Json* name = member(element, "name");
    if (name != nullptr && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace

RuntimeStatus runtime_status(const RuntimeSettings& settings,
                             std::span<const std::filesystem::path> engine_dirs) {
  RuntimeStatus status{.binary = find_runtime_binary(engine_dirs),
                       .url = settings.base_url(),
                       .models_dir = display(settings.model_dir())};
  if (auto answer = runtime_get_json(settings, "/api/version")) {
    const Json* version = member(*answer, "version");
    if (version != nullptr && version->is_string()) status.version = version->get<std::string>();
  }
  // The tags are asked for even when the version request failed; running() still goes by the
  // version alone.
  if (auto answer = runtime_get_json(settings, "/api/tags")) {
    const Json* models = member(*answer, "models");
    if (models != nullptr && models->is_array()) status.models = collect_model_names(*models);
  }
  return status;
}

Json serialize_runtime_status(const RuntimeStatus& status) {
  Json value = Json::object();
  // Both branches are wrapped in Json because the conditional needs one common type.
  value["binary"] = status.binary.path ? Json(display(*status.binary.path)) : Json(nullptr);
  value["binary_source"] = status.binary.source;
  value["url"] = status.url;
  value["models_dir"] = status.models_dir;
  value["running"] = status.running();
  value["version"] = status.version ? Json(*status.version) : Json(nullptr);
  Json models = Json::array();
  for (const std::string& name : status.models) models.push_back(name);
  value["models"] = std::move(models);
  return value;
}

}  // namespace brackwen
