#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_info.h"
#include "platform/internal/beneath.h"
#include "platform/os_error.h"

namespace brackwen {

Result<FileInfo> file_info(const std::filesystem::path& path, bool follow_links) {
  struct stat info;
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return fail(last_os_error());
  return internal::info_of(info);
}

Result<std::optional<FileInfo>> file_info_if_present(const std::filesystem::path& path,
                                                      bool follow_links) {
  struct stat info;
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<FileInfo>();
    return fail(last_os_error());
  }
  return std::optional<FileInfo>(internal::info_of(info));
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_os_error());
  }
  return {};
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace brackwen
