// Making the data folder whole and private at start-up.
//
// Every file the program keeps is written under a temporary name beside it and renamed into
// place (or, in the vault, linked into place once whole), so a crash leaves at most such a
// temporary file, never a part of the real one. At start-up those leftovers go, the vault
// finishes or undoes a move or restore that was cut short (quarantine/vault_tidy.h), and what an
// earlier version left readable by others is made the user's alone (platform/private_files.h).
// Nothing of this is reported: the user has nothing to act on.
//
// Call once at start-up, before the jobs start.
#pragma once

#include <filesystem>

namespace brackwen {

// Tidies the data folder `data_home` as above.
void tidy_data_folder(const std::filesystem::path& data_home);

}  // namespace brackwen
