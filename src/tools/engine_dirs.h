// The engine folders: where the program's own copies of outside tools are shipped.
//
// `configured_engine_dir` is one process-wide value, stored once by the window application's
// start-up before any command runs; later stores are ignored. Reading and storing are
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace brackwen {

// Stores `dir` as the configured engine folder unless one is stored already (the first value
// stays). Returns true when this call stored it.
bool set_configured_engine_dir(std::filesystem::path dir);

// The configured engine folder; none until set_configured_engine_dir() has stored one.
std::optional<std::filesystem::path> configured_engine_dir();

// The engine folders, in order: the configured engine folder when set, then the folder "engine"
// beside the running program's file when its path can be had. Nothing is tested for existence,
// the same folder may appear twice, and the list may be empty.
std::vector<std::filesystem::path> engine_dir_candidates();

}  // namespace brackwen
