// Where the program keeps all its state: one per-user data folder.
#pragma once

#include <filesystem>

namespace brackwen {

// The data folder, computed afresh from the environment at each call; nothing is created or
// tested. BRACKWEN_HOME, when set, is the folder itself. Otherwise the base folder is
// LOCALAPPDATA, else XDG_DATA_HOME, else HOME/.local/share, else USERPROFILE, else the current
// folder ("."), joined with Hollowmarch/Brackwen. A variable set to the empty text counts as
// unset. Thread-safe as long as nobody changes the environment meanwhile.
std::filesystem::path data_home();

}  // namespace brackwen
