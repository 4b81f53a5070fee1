#include <limits.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/os_error.h"
#include "platform/paths.h"

namespace brackwen {

size_t max_path_bytes() { return PATH_MAX - 1; }  // PATH_MAX counts the final zero byte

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

namespace {

// The components that containment compares: a "." is ignored except at the very start, and the
// empty component of a trailing separator is dropped. ".." stays an ordinary component.
std::vector<std::filesystem::path> containment_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& outer) {
  const auto inner_parts = containment_components(path);
  const auto outer_parts = containment_components(outer);
  return outer_parts.size() <= inner_parts.size() &&
         std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

}  // namespace brackwen
