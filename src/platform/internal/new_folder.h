// Making a folder where its parents may be missing, the step shared by the functions that
// create this program's folders. Internal to src/platform.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "platform/os_error.h"

namespace brackwen::internal {

// Creates the missing parents of `path` with the default permissions, then `path` itself with
// `mode` (less what the umask takes away). Fails with the system's error of the first folder
// that could not be made; an entry already at `path`, of any type, fails it with EEXIST's text
// and os_code(), for the caller to judge whether what stands there will do.
inline Status make_folder_and_parents(const std::filesystem::path& path, mode_t mode) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail(os_error(error.value()));
  }
  if (::mkdir(path.c_str(), mode) != 0) return fail(last_os_error());
  return {};
}

}  // namespace brackwen::internal
