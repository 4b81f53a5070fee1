#include <sys/stat.h>

#include "platform/file_identity.h"
#include "platform/os_error.h"

namespace brackwen {

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail(last_os_error());
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace brackwen
