// The places of this system that the scan plans start from.
//
// Pure functions of the environment and fixed system paths; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brackwen {

// The root of the system disk, as a path and as the text the plan's note shows ("/").
std::filesystem::path system_disk_root();

// Folders of the system disk that no scan enters: views of the kernel and of running processes
// rather than stored files (/proc, /sys, /dev, /run).
std::vector<std::filesystem::path> system_folders_never_scanned();

// Whether files here can be kept only in the cloud, their bytes downloaded when opened (as cloud
// drives do on some systems); the plans name such files only where there can be some.
bool cloud_only_files_exist();

// The start-up folders whose entries run at log-in, the user's first (below `home`) and then
// the one of all users.
std::vector<std::filesystem::path> startup_folders(const std::filesystem::path& home);

}  // namespace brackwen
