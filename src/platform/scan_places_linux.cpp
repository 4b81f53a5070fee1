#include "platform/scan_places.h"

namespace brackwen {

std::filesystem::path system_disk_root() { return "/"; }

std::vector<std::filesystem::path> system_folders_never_scanned() {
  return {"/proc", "/sys", "/dev", "/run"};
}

// No file system here keeps a file's bytes only in the cloud.
bool cloud_only_files_exist() { return false; }

std::vector<std::filesystem::path> startup_folders(const std::filesystem::path& home) {
  return {home / ".config" / "autostart", "/etc/xdg/autostart"};
}

}  // namespace brackwen
