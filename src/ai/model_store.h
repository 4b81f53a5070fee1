// Model stores laid out as the runtime lays out its own, and the copy of a model between them.
//
// A store is a folder with "manifests/registry.ollama.ai/{namespace}/{model}/{tag}" (one JSON
// manifest per model and tag) and "blobs/{digest with ':' as '-'}". A model is installed in a
// store exactly when its manifest file exists. Two stores matter: the application's ("models"
// in the data folder, which the runtime it starts uses) and the user's own, which is only read.
//
// No state; every function blocks its caller on the file system and may run on any thread.
// import_model must not run twice at once for one application store (one AI job runs at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/runtime_settings.h"
#include "base/error.h"

namespace brackwen {

// The runtime's folder for the models of its default registry, the same in every store.
inline constexpr std::string_view kRegistryFolder = "registry.ollama.ai";

// A model name split into its parts: "team/alpha:q4" is {team, alpha, q4}; the namespace
// defaults to "library" and the tag to "latest".
struct ModelName {
  std::string name_space;
  std::string model;
  std::string tag;

  bool operator==(const ModelName&) const = default;
};

// Splits `name` at its first ":" (name part, tag) and the name part at its first "/"
// (namespace, model).
ModelName parse_model_name(std::string_view name);

// "model:tag" for the namespace "library", "namespace/model:tag" otherwise.
std::string listing_name(const ModelName& name);

// The names, in listing form, of the models in `store`, sorted by their bytes (equal names
// kept). What cannot be read is left out; never fails.
std::vector<std::string> list_models_in_store(const std::filesystem::path& store);

// list_models_in_store() of the application's store (the settings' model folder).
std::vector<std::string> installed_models(const RuntimeSettings& settings);

// The user's own store: OLLAMA_MODELS as it stands when set, else the home folder (an empty
// HOME or USERPROFILE skipped; the current folder when neither names one) joined with
// ".ollama/models". Never fails.
std::filesystem::path user_model_store_dir();

// True when `digest` is "sha256:" followed by 64 lower-case hexadecimal digits, the only form
// a blob name may take (anything else could name a path outside the stores).
bool is_valid_blob_digest(std::string_view digest);

// Copies the model `name` from `source_store` into the settings' model folder: every blob its
// manifest names under "layers" and "config" that the application's store lacks (each copied
// under a temporary name, then renamed into place), then the manifest itself, byte for byte.
// Returns the number of blobs copied. Fails, leaving the blobs copied so far and no new
// manifest, with:
//   "no local model at {manifest}" caused by the system's error (the manifest cannot be read);
//   the JSON reader's error (the manifest is not JSON);
//   "the manifest {manifest} names the blob \"{digest}\", which is no sha256 digest" (nothing
//   is written);
//   the system's error (a folder cannot be created, the manifest cannot be written);
//   "copying {source blob}" caused by the system's error.
// REQUIRES: `name` comes from the model catalog.
Result<uint64_t> import_model(const RuntimeSettings& settings, std::string_view name,
                              const std::filesystem::path& source_store);

// import_model() from user_model_store_dir().
Result<uint64_t> import_model(const RuntimeSettings& settings, std::string_view name);

}  // namespace brackwen
