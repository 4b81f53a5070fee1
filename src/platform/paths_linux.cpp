#include <cstdlib>

#include "platform/os_error.h"
#include "platform/paths.h"

namespace brackwen {

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  auto resolved = canonical_path(path);
  return resolved ? *resolved : path;
}

bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& outer) {
  auto inner_part = path.begin();
  for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
    // A trailing separator shows up as an empty last component; it adds nothing.
    if (outer_part->empty() && std::next(outer_part) == outer.end()) break;
    if (inner_part == path.end() || *inner_part != *outer_part) return false;
  }
  return true;
}

}  // namespace brackwen
