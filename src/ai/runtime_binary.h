// Finding the local runtime's program file.
//
// Looked for, in order: BRACKWEN_OLLAMA (taken as it stands, not checked); "ollama" in the
// "runtime" folder beside each engine folder, then in that folder's "bin"; "ollama" in a folder
// of PATH. A candidate counts only when it is a regular file (links followed) this process may
// run. Nothing is cached; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackwen {

// The source labels of a RuntimeBinary.
inline constexpr std::string_view kRuntimeOverrideSource = "BRACKWEN_OLLAMA";
inline constexpr std::string_view kRuntimeBundledSource = "bundled";
inline constexpr std::string_view kRuntimeSearchPathSource = "PATH (development fallback)";
inline constexpr std::string_view kRuntimeNotFoundSource = "not found";

struct RuntimeBinary {
  std::optional<std::filesystem::path> path;  // none when nothing was found
  std::string source;                         // one of the four labels above
};

// The look-up beside the engine folders `engine_dirs` (engine_dir_candidates()); never fails.
RuntimeBinary find_runtime_binary(std::span<const std::filesystem::path> engine_dirs);

}  // namespace brackwen
