// Writing into a folder of a shared place (the temporary folder) without being led astray.
//
// In a folder that every user may write to, another user can plant a folder or a link under
// the name this program uses. These functions make or accept such a folder only when it is a
// real folder owned by this user that no one else may write to, and write files in it without
// ever writing through a link or into a file that another name shares.
//
// Errors of the system calls are the system's own (os_error.h) with no message added; the two
// refusals carry a message of their own. Thread-safe: no state is shared.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// Creates `folder` (and its missing parents) unless it exists; the folder itself is made
// writable by this user alone. Fails with the system's error when it cannot be made, with "{} is
// a link; it is not used" when it is a symbolic link, with "{} belongs to another user; it is not
// used" when it is not owned by this user, and with "{} can be written by other users; it is not
// used" when its group or anyone else may write to it. An existing folder of this user that only
// this user may write to is no failure.
Status make_owned_folder(const std::filesystem::path& folder);

// Writes `contents` as the file `name` inside `folder`: under a new temporary name in the folder,
// then renamed over `name`, so whatever stood at `name` (a link, a file that another name shares
// as a hard link) is replaced, never written through. The folder is checked again as
// make_owned_folder() checks it. Fails with the system's error of the creation, the write or the
// rename (a folder at `name` gives EISDIR's text); the temporary file is then removed.
Status write_in_owned_folder(const std::filesystem::path& folder, std::string_view name,
                             std::string_view contents);

}  // namespace brackwen
