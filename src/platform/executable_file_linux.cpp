#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/executable_file.h"
#include "platform/os_error.h"

namespace brackwen {

Result<std::filesystem::path> program_file_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error(error.value()));
  return path;
}

bool is_executable_file(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Asked for the effective user; even root needs one execute bit on a file.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace brackwen
