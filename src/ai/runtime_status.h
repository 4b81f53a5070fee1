// The local runtime as the MODELS screen shows it.
//
// runtime_status asks the runtime on the settings' port (two GET requests of at most 3 s each)
// and looks for its program file; it never fails and never starts anything. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ai/runtime_binary.h"
#include "ai/runtime_settings.h"
#include "base/json_fwd.h"

namespace brackwen {

struct RuntimeStatus {
  RuntimeBinary binary;
  std::string url;                     // the base address
  std::string models_dir;              // the model folder's display text
  std::optional<std::string> version;  // the text at `version` of "/api/version"; none: not running
  std::vector<std::string> models;     // the names in "/api/tags", in the order given

  bool running() const { return version.has_value(); }
};

// The status, with the runtime's program looked for beside the engine folders `engine_dirs`
// (find_runtime_binary); a failed request leaves its part empty.
RuntimeStatus runtime_status(const RuntimeSettings& settings,
                             std::span<const std::filesystem::path> engine_dirs);

// {binary, binary_source, url, models_dir, running, version, models}, absent values as null.
Json serialize_runtime_status(const RuntimeStatus& status);

}  // namespace brackwen
