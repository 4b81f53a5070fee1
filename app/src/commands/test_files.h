// The harmless test files that let a user watch a detection happen.
//
// write_test_files() puts the program's own test file (kTestFileContents) and the EICAR test file
// into the folder "Brackwen test file" of the user's own temporary folder, "brackwen-{uid}" in the
// temporary folder (where a quick scan looks), made for this user alone, so that each user of a
// machine has test files of their own. The user's temporary folder is used only when it is a real
// folder of this user with mode 0700, the test folder only when it
// is a real folder of this user that no one else may write to, and each file is written under a
// new name and renamed into place, so no write goes through a link or into a file that another
// name shares. Thread-safe; keeps no state.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_fwd.h"
#include "scan/test_file.h"

namespace brackwen {

// The 68-byte EICAR anti-virus test string, with no line ending. It is put together at run
// time so that no file of the program holds it whole (and no scanner flags the program).
std::string eicar_test_text();

// Writes brackwen-test-file.txt, then eicar.com, into the test folder and returns the object
// {dir, eicar, eicar_error}. A failed EICAR write is no failure: `eicar` is false and
// `eicar_error` holds the system's text. Fails with the error alone (no context added) when
// the user's temporary folder or the test folder cannot be made or is refused (as
// make_user_only_folder() and make_owned_folder() refuse them), when the own test file cannot be
// written, and with "{folder} holds a link where {name} goes; nothing was written there",
// writing nothing, when a link stands where either test file goes.
Result<Json> write_test_files();

}  // namespace brackwen
