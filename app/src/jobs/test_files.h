// The harmless test files that let a user watch a detection happen.
//
// write_test_files() puts the program's own test file and the EICAR test file into the folder
// "Brackwen test file" of the temporary folder. That folder lies in a place every user may write
// to, so it is used only when it is a real folder of this user, and no write follows a link.
// Thread-safe; keeps no state.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace brackwen {

// The program's own test file, exactly 196 bytes; the scan engine knows its SHA-256.
inline constexpr std::string_view kOwnTestFileText =
    "BRACKWEN-TEST-FILE\n"
    "This harmless file is Brackwen's own test file. Brackwen flags it to show that its scan "
    "works;\n"
    "no other antivirus is meant to. It contains nothing that runs. You can delete it.\n";

// The 68-byte EICAR anti-virus test string, with no line ending.
inline constexpr std::string_view kEicarText =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The test folder: the temporary folder (TMPDIR, else /tmp) joined with "Brackwen test file".
std::filesystem::path test_files_dir();

// Writes brackwen-test-file.txt, then eicar.com, into the test folder and returns the object
// {dir, eicar, eicar_error}. A failed EICAR write is no failure: `eicar` is false and
// `eicar_error` holds the system's text. Fails with the error alone (no context added) when
// the folder cannot be made or is refused, or when the own test file cannot be written.
Result<Json> write_test_files();

}  // namespace brackwen
