/*
 * Tries the override, the bundled folders and the search path in turn and returns at the first
 * hit, labelled with the step that supplied it.
 */
#include "ai/runtime_binary.h"

#include <vector>

#include "platform/environment.h"
#include "tools/tool_location.h"

namespace brackwen {
namespace {

constexpr std::string_view kProgramName = "ollama";

}  // namespace

RuntimeBinary find_runtime_binary(std::span<const std::filesystem::path> engine_dirs) {
  // The label doubles as the variable's name. A set value ends the look-up, even if it names no
  // file.
  if (auto value = env_var(kRuntimeOverrideSource)) {
    return {.path = std::filesystem::path(*value), .source = std::string(kRuntimeOverrideSource)};
  }
  for (const auto& engine_dir : engine_dirs) {
    // A bare "engine" has no parent and is skipped; "/opt/app/engine" leads to "/opt/app/runtime".
    if (!engine_dir.has_parent_path()) continue;
    const std::filesystem::path runtime_dir = engine_dir.parent_path() / "runtime";
    const std::filesystem::path dirs[] = {runtime_dir, runtime_dir / "bin"};
    if (auto found = first_file_in_dirs(dirs, kProgramName)) {
      return {.path = *found, .source = std::string(kRuntimeBundledSource)};
    }
  }
  if (auto found = first_file_in_dirs(search_path_dirs(), kProgramName)) {
    return {.path = *found, .source = std::string(kRuntimeSearchPathSource)};
  }
  return {.path = std::nullopt, .source = std::string(kRuntimeNotFoundSource)};
}

}  // namespace brackwen
