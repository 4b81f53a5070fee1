/*
 * Resolves a tool name to a path by trying sources in a fixed order and returning at the first
 * hit, together with a label for that source. The fallback folders are put together from PATH only
 * when the override and the engine folders gave nothing.
 */
#include "tools/tool_location.h"

#include <array>

#include "platform/environment.h"
#include "platform/executable_file.h"

namespace brackwen {
namespace {

constexpr std::array<std::string_view, 6> kFixedFallbackDirs = {
    "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
    "/usr/local/sbin",   "/usr/bin",           "/usr/sbin"};

}  // namespace

std::optional<ToolLocation> find_tool(std::string_view tool_name,
                                      std::string_view override_variable,
                                      std::span<const std::filesystem::path> engine_dirs) {
  // The value is returned without the executable test, so a wrong override shows up when the tool
  // is started, not here.
  if (auto value = env_var(override_variable)) {
    return ToolLocation{.path = *value, .source = std::string(override_variable)};
  }
  for (const auto& dir : engine_dirs) {
    // For "clamd" in a folder "engine" this tries engine/clamd, then engine/bin/clamd, before the
    // next folder.
    for (const auto& candidate : {dir / tool_name, dir / "bin" / tool_name}) {
      if (is_executable_file(candidate)) {
        return ToolLocation{.path = candidate, .source = std::string(kBundledSource)};
      }
    }
  }
  if (auto found = first_file_in_dirs(fallback_tool_dirs(), tool_name)) {
    return ToolLocation{.path = *found, .source = std::string(kInstalledCopySource)};
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> first_file_in_dirs(std::span<const std::filesystem::path> dirs,
                                                        std::string_view file_name) {
  for (const auto& dir : dirs) {
    std::filesystem::path candidate = dir / file_name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> search_path_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto search_path = env_var("PATH")) {
    std::string_view rest = *search_path;
    for (;;) {
      const std::size_t end = rest.find(':');
      const std::string_view entry = rest.substr(0, end);
      if (!entry.empty()) dirs.emplace_back(entry);
      // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last entry forever. "/a::/b" yields "/a", an empty entry that is skipped, then "/b".
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return dirs;
}

std::vector<std::filesystem::path> fallback_tool_dirs() {
  std::vector<std::filesystem::path> dirs = search_path_dirs();
  for (std::string_view dir : kFixedFallbackDirs) dirs.emplace_back(dir);
  return dirs;
}

}  // namespace brackwen
