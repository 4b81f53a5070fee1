// Where the program keeps all its state: one per-user data folder.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace brackwen {

// The data folder, computed afresh from the environment at each call; nothing is created or
// tested. BRACKWEN_HOME, when set, is the folder itself. Otherwise the base folder is
// LOCALAPPDATA, else XDG_DATA_HOME, else HOME/.local/share, else USERPROFILE, else the current
// folder ("."), joined with kDefaultDataFolderName (Hollowmarch/Brackwen). A variable set to the
// empty text counts as unset. Thread-safe as long as nobody changes the environment meanwhile.
std::filesystem::path data_home();

// Whether `home` can serve as the data folder: a folder (links followed), or nothing yet, which
// is made when needed. Fails with "data folder {} is not a folder; move that file away and start
// Brackwen again" when something else stands there; a place that cannot be examined is not
// judged here (the step that uses it reports its own error).
Status check_data_folder(const std::filesystem::path& home);

}  // namespace brackwen
