#include "jobs/rules_releases.h"

#include <mutex>
#include <optional>

#include "update/rules_package.h"

namespace brackwen {
namespace {

std::mutex url_mutex;
std::optional<std::string> stored_url;  // guarded by url_mutex

}  // namespace

bool set_rules_releases_url(std::string url) {
  std::lock_guard lock(url_mutex);
  if (stored_url) return false;
  stored_url = std::move(url);
  return true;
}

std::string rules_releases_url() {
  std::lock_guard lock(url_mutex);
  return stored_url.value_or(std::string(kYaraForgeReleasesUrl));
}

}  // namespace brackwen
