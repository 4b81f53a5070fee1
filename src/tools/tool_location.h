// Finding an outside tool's program file, and saying where it was found.
//
// A tool is looked for, in order: through its override environment variable (taken unchanged),
// in the engine folders shipped with the program (directly, then in their "bin" folder), then
// on the search path and in six fixed folders as a fallback for development machines. A
// candidate counts only when it is a regular file (links followed) that this process may run.
// Nothing is cached: every call looks again. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen {

// The tool-source labels.
inline constexpr std::string_view kBundledSource = "bundled";
inline constexpr std::string_view kInstalledCopySource = "installed copy (development fallback)";

struct ToolLocation {
  std::filesystem::path path;  // the tool's program file
  // How it was found: the override variable's name, kBundledSource or kInstalledCopySource.
  std::string source;

  bool operator==(const ToolLocation&) const = default;
};

// Finds the tool named `tool_name` (no extension; "clamd"), with `override_variable`
// ("BRACKWEN_CLAMD") consulted first and then the engine folders `engine_dirs`
// (engine_dir_candidates()). Returns none when the tool is nowhere; never fails. A set override
// variable wins even when its value names nothing.
std::optional<ToolLocation> find_tool(std::string_view tool_name,
                                      std::string_view override_variable,
                                      std::span<const std::filesystem::path> engine_dirs);

// The first of `dirs` joined with `file_name` that names an executable regular file; none when
// no folder holds one. Probing errors count as no match.
std::optional<std::filesystem::path> first_file_in_dirs(std::span<const std::filesystem::path> dirs,
                                                        std::string_view file_name);

// The entries of PATH, in order, split at ":"; empty entries, which would mean the current
// folder, are left out; none when PATH is unset.
std::vector<std::filesystem::path> search_path_dirs();

// The fallback folders, in order: the entries of PATH (split at ":"; empty entries, which would
// mean the current folder, are left out; none when PATH is unset), then "/opt/homebrew/bin",
// "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/bin", "/usr/sbin".
std::vector<std::filesystem::path> fallback_tool_dirs();

}  // namespace brackwen
