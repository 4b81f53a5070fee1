// The engine folders: where the program's own copies of outside tools are shipped.
//
// The window application's start-up works the list out once and App keeps it; every look-up of
// a tool is handed the list it searches (find_tool, find_runtime_binary). Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace brackwen {

// The engine folders, in order: `shipped` when given (the window application's start-up gives
// the engine folder inside its resource folder), then the folder "engine" beside the running
// program's file when its path can be had. Nothing is tested for existence, the same folder may
// appear twice, and the list may be empty.
std::vector<std::filesystem::path> engine_dir_candidates(
    const std::optional<std::filesystem::path>& shipped);

}  // namespace brackwen
