// Writing into a folder of a shared place (the temporary folder) without being led astray.
//
// In a folder that every user may write to, another user can plant a folder or a link under
// the name this program uses. These functions make or accept such a folder only when it is a
// real folder owned by this user, and write files in it without ever following a link.
//
// Errors of the system calls are the system's own (os_error.h) with no message added; the two
// refusals carry a message of their own. Thread-safe: no state is shared.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// Creates `folder` (and its missing parents) unless it exists. Fails with the system's error
// when it cannot be made, with "{} is a link; it is not used" when it is a symbolic link, and
// with "{} belongs to another user; it is not used" when it is not owned by this user. An
// existing folder of this user is no failure.
Status make_owned_folder(const std::filesystem::path& folder);

// Creates or truncates the file `name` inside `folder` and writes `contents`. The folder is
// checked again as make_owned_folder() checks it, and a link in place of the file is never
// followed (the system's ELOOP text). Fails with the system's error of the open or the write.
Status write_in_owned_folder(const std::filesystem::path& folder, std::string_view name,
                             std::string_view contents);

}  // namespace brackwen
