// Writing into a folder of a shared place (the temporary folder) without being led astray.
//
// In a folder that every user may write to, another user can plant a folder or a link under
// the name this program uses. These functions make or accept such a folder only when it is a
// real folder owned by this user that no one else may write to, and write files in it without
// ever writing through a link or into a file that another name shares.
//
// A folder of a shared place can also be made one that only this user can enter at all, for
// what must stay out of other users' reach (a socket, a log): it is then checked to be a real
// folder of this user with mode 0700. Nothing else can replace it afterwards: in a folder with
// the sticky bit (the temporary folder), only its owner may rename or remove it.
//
// Errors of the system calls are the system's own (os_error.h) with no message added; the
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

// Creates `folder` with mode 0700 unless it exists (its parent must exist), then checks it as
// check_user_only_folder() does. An existing folder that passes is no failure. Fails with the
// system's error when it cannot be made, or with a refusal of check_user_only_folder().
Status make_user_only_folder(const std::filesystem::path& folder);

// Creates a new folder with mode 0700 in `parent`, named `prefix` followed by six random
// characters, one that did not exist before (so no one else can have put anything at its name),
// and returns its path. Fails with the system's error when it cannot be made.
Result<std::filesystem::path> make_fresh_user_only_folder(const std::filesystem::path& parent,
                                                          std::string_view prefix);

// Succeeds when `folder` is a folder (not a link to one) owned by this user with mode 0700, so
// that no other user can enter it. Fails with "{} is a link; it is not used", "{} is not a
// folder; it is not used", "{} belongs to another user; it is not used", "{} has mode {}, not
// 0700; it is not used" (the mode in octal), or the system's error when it cannot be examined
// (ENOENT's text when it does not exist).
Status check_user_only_folder(const std::filesystem::path& folder);

}  // namespace brackwen
