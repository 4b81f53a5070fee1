// Preparing the child-process command of a ClamAV tool, and the AppArmor profile it runs under.
//
// Thread-safe; reads only the file system.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/process.h"

namespace brackwen {

// The AppArmor profiles the package ships for this program's use of each tool; the callers start
// the tool under them (platform/confined_process.h), plainly where they are not loaded.
inline constexpr std::string_view kFreshclamProfile = "brackwen-freshclam";
inline constexpr std::string_view kClamdProfile = "brackwen-clamd";

// Sets `command`'s program to `tool_path` and, when the folder holding the tool has a folder
// "certs" (a link is followed), adds CVD_CERTS_DIR with that folder's path to the child's
// environment; otherwise the environment stays as inherited. The caller adds its arguments,
// working folder and output. The child starts without a console in any case.
void prepare_tool_command(ProcessCommand& command, const std::filesystem::path& tool_path);

}  // namespace brackwen
