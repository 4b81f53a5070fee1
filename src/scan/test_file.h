// The program's own harmless test file, which every scan recognises by its SHA-256 even with no
// signatures loaded, and which the test-files command writes for the user.
#pragma once

#include <string_view>

namespace brackwen {

// The file's exact 196 bytes: three lines, each ending in a line feed.
inline constexpr std::string_view kTestFileContents =
    "BRACKWEN-TEST-FILE\n"
    "This harmless file is Brackwen's own test file. Brackwen flags it to show that its scan "
    "works;\n"
    "no other antivirus is meant to. It contains nothing that runs. You can delete it.\n";

// The detection it gives: engine "hash-list", this name and detail.
inline constexpr std::string_view kTestFileDetectionName = "Brackwen-Test-File";
inline constexpr std::string_view kTestFileDetectionDetail = "built into Brackwen";

}  // namespace brackwen
