#include "watch/recent_restores.h"

#include <algorithm>
#include <system_error>

namespace brackwen {
namespace {

// The path with every existing part resolved, so the restore's recorded path and the path the
// watch came by compare equal when they name the same place.
std::filesystem::path comparable(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

}  // namespace

void RecentRestores::note(const std::filesystem::path& path, std::string_view sha256) {
  Restored restored{comparable(path), std::string(sha256)};
  std::lock_guard lock(mutex_);
  notes_.push_back(std::move(restored));
  if (notes_.size() > kMaxNotes) notes_.pop_front();
}

void RecentRestores::forget(const std::filesystem::path& path, std::string_view sha256) {
  (void)remove(path, sha256);
}

bool RecentRestores::take(const std::filesystem::path& path, std::string_view sha256) {
  return remove(path, sha256);
}

bool RecentRestores::remove(const std::filesystem::path& path, std::string_view sha256) {
  const std::filesystem::path wanted = comparable(path);
  std::lock_guard lock(mutex_);
  auto found = std::find_if(notes_.begin(), notes_.end(), [&](const Restored& restored) {
    return restored.sha256 == sha256 && restored.path == wanted;
  });
  if (found == notes_.end()) return false;
  notes_.erase(found);
  return true;
}

}  // namespace brackwen
