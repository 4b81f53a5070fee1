#include "jobs/full_scan_root.h"

#include <mutex>
#include <optional>

#include "platform/scan_places.h"

namespace brackwen {
namespace {

std::mutex root_mutex;
std::optional<std::filesystem::path> stored_root;  // guarded by root_mutex

}  // namespace

bool set_full_scan_root(std::filesystem::path root) {
  std::lock_guard lock(root_mutex);
  if (stored_root) return false;
  stored_root = std::move(root);
  return true;
}

std::filesystem::path full_scan_root() {
  std::lock_guard lock(root_mutex);
  return stored_root.value_or(system_disk_root());
}

}  // namespace brackwen
