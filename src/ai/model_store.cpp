/*
 * Finds models by walking a store's manifest folders and copies one model from store to store. A
 * name is split into parts, which give the same relative manifest path in both stores; the
 * manifest then names the blobs to copy. An import checks all digests before it writes, and writes
 * the manifest last, because the manifest's presence is what makes a model count as installed.
 */
#include "ai/model_store.h"

#include <algorithm>
#include <system_error>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;

// The entries of folder `dir` that are folders themselves (links followed); none when `dir`
// cannot be listed.
std::vector<fs::path> sub_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and an error midway ends the walk but
  // keeps the entries found so far.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    // Kept apart from `error`, so that one entry whose type cannot be read is skipped without
    // ending the walk.
    std::error_code type_error;
    if (it->is_directory(type_error)) folders.push_back(it->path());
  }
  return folders;
}

// Works like sub_folders, errors included, but keeps files; links to files count.
std::vector<fs::path> regular_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->is_regular_file(type_error)) files.push_back(it->path());
  }
  return files;
}

// Relative, so that it can be joined to either store: "qwen3:8b" gives
// manifests/registry.ollama.ai/library/qwen3/8b.
fs::path manifest_place(const ModelName& name) {
  return fs::path("manifests") / kRegistryFolder / name.name_space / name.model / name.tag;
}

// Blob files carry the digest with "-" in place of ":", which Windows does not allow in file
// names.
std::string blob_file_name(std::string_view digest) {
  std::string name(digest);
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

// The digests of `manifest`: each layer's, then the config's; what is not text is passed over.
std::vector<std::string> blob_digests(const Json& manifest) {
  // Repeated digests are kept; import_model copies such a blob once, since the second time its
  // target exists.
  std::vector<std::string> digests;
  const auto add = [&](const Json& holder) {
    if (!holder.is_object()) return;
    const auto digest = holder.find("digest");
    if (digest != holder.end() && digest->is_string())
      digests.push_back(digest->get<std::string>());
  };
  if (!manifest.is_object()) return digests;
  if (const auto layers = manifest.find("layers"); layers != manifest.end() && layers->is_array()) {
    for (const Json& layer : *layers) add(layer);
  }
  if (const auto config = manifest.find("config"); config != manifest.end()) add(*config);
  return digests;
}

// Whether the file information of `path` can be read (a link counts by its target).
bool something_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

// Copies `source` to `target` under a temporary sibling name and renames it into place, so
// that an interrupted copy never leaves a partial blob under its real name.
Status copy_blob(const fs::path& source, const fs::path& target) {
  fs::path temporary = target;
  temporary += ".partial";
  if (auto copied = replace_file_with_copy(target, temporary, source); !copied) {
    return fail(std::move(copied.error()).wrap("copying {}", display(source)));
  }
  return {};
}

// A folder that already exists is no error, so success is judged by the error code and not by the
// returned bool.
Status create_folders(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(os_error(error.value()));
  return {};
}

}  // namespace

ModelName parse_model_name(std::string_view name) {
  ModelName parts{.name_space = "library", .model = "", .tag = "latest"};
  const std::size_t colon = name.find(':');
  // Without a colon, `colon` is npos and substr takes the whole name. A name ending in a colon
  // gets an empty tag, not "latest".
  std::string_view name_part = name.substr(0, colon);
  if (colon != std::string_view::npos) parts.tag = std::string(name.substr(colon + 1));
  const std::size_t slash = name_part.find('/');
  if (slash != std::string_view::npos) {
    // The namespace has to be taken before remove_prefix moves the view past the slash. For
    // "team/alpha:q4" this stores "team" and leaves "alpha".
    parts.name_space = std::string(name_part.substr(0, slash));
    name_part.remove_prefix(slash + 1);
  }
  parts.model = std::string(name_part);
  return parts;
}

std::string listing_name(const ModelName& name) {
  if (name.name_space == "library") return name.model + ":" + name.tag;
  return name.name_space + "/" + name.model + ":" + name.tag;
}

std::vector<std::string> list_models_in_store(const fs::path& store) {
  std::vector<std::string> names;
  // The three levels of folders are namespace, model and tag, and the file name at the bottom is
  // the tag.
  for (const fs::path& name_space : sub_folders(store / "manifests" / kRegistryFolder)) {
    for (const fs::path& model : sub_folders(name_space)) {
      for (const fs::path& tag : regular_files(model)) {
        names.push_back(listing_name({.name_space = display(name_space.filename()),
                                      .model = display(model.filename()),
                                      .tag = display(tag.filename())}));
      }
    }
  }
  // Directory iteration has no specified order, so sorting is what makes the listing repeatable.
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> installed_models(const RuntimeSettings& settings) {
  return list_models_in_store(settings.model_dir());
}

fs::path user_model_store_dir() {
  if (auto value = env_var("OLLAMA_MODELS")) return fs::path(*value);
  std::error_code ignored;  // no current folder either: ".ollama/models", relative
  // The argument of value_or is evaluated even when a home folder is found; the overload taking an
  // error code keeps a missing current folder from throwing.
  const fs::path home = home_dir(EmptyVariable::kSkipped).value_or(fs::current_path(ignored));
  return home / ".ollama" / "models";
}

bool is_valid_blob_digest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be 7 + 64 = 71 characters, so the check below covers exactly the 64 digits.
  if (!digest.starts_with(kPrefix) || digest.size() != kPrefix.size() + 64) return false;
  return std::all_of(digest.begin() + kPrefix.size(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<uint64_t> import_model(const RuntimeSettings& settings, std::string_view name) {
  return import_model(settings, name, user_model_store_dir());
}

Result<uint64_t> import_model(const RuntimeSettings& settings, std::string_view name,
                              const fs::path& source_store) {
  const fs::path place = manifest_place(parse_model_name(name));
  const fs::path source_manifest = source_store / place;
  auto bytes = read_file(source_manifest);
  if (!bytes) return fail(bytes.error().wrap("no local model at {}", display(source_manifest)));
  auto manifest = parse_json(*bytes);
  if (!manifest) return fail(manifest.error());
  const std::vector<std::string> digests = blob_digests(*manifest);
  // All digests are checked before the first folder is made. Each becomes part of a path in both
  // stores, so one such as "sha256:../x" stops the import with nothing written.
  for (const std::string& digest : digests) {
    if (!is_valid_blob_digest(digest)) {
      return fail("the manifest {} names the blob \"{}\", which is no sha256 digest",
                  display(source_manifest), digest);
    }
  }

  const fs::path store = settings.model_dir();
  if (auto made = create_folders(store / "blobs"); !made) return fail(made.error());
  uint64_t copied = 0;
  for (const std::string& digest : digests) {
    const std::string file_name = blob_file_name(digest);
    const fs::path target = store / "blobs" / file_name;
    // Blobs already present are neither copied nor counted, so repeating an import that stopped
    // halfway copies only what is left, and a model whose blobs are all there returns 0.
    if (something_at(target)) continue;
    if (auto done = copy_blob(source_store / "blobs" / file_name, target); !done) {
      return fail(done.error());
    }
    ++copied;
  }

  // Reached only once all blobs are in place, so a failure above leaves no new manifest pointing
  // at blobs that are absent.
  const fs::path target_manifest = store / place;
  if (auto made = create_folders(target_manifest.parent_path()); !made) return fail(made.error());
  fs::path temporary = target_manifest;
  temporary += ".partial";
  // Writes the bytes as read, not the parsed JSON, which could come out with different spacing or
  // key order.
  if (auto written = replace_file(target_manifest, temporary, *bytes); !written) {
    return fail(written.error());
  }
  return copied;
}

}  // namespace brackwen
