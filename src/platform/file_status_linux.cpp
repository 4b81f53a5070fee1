/*
 * Describes what a path names, using stat to follow links or lstat to describe the link itself;
 * the two functions differ only in how they report a path with nothing to describe.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_status.h"
#include "platform/internal/beneath.h"
#include "platform/os_error.h"

namespace brackwen {

Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links) {
  struct stat info;
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return fail(last_os_error());
  return internal::status_of(info);
}

Result<std::optional<FileStatus>> file_status_if_present(const std::filesystem::path& path,
                                                         bool follow_links) {
  struct stat info;
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    // A dangling link gives ENOENT only when followed; lstat would describe the link. Other
    // errors, such as EACCES, stay failures because they do not show that nothing is there.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<FileStatus>();
    return fail(last_os_error());
  }
  return std::optional<FileStatus>(internal::status_of(info));
}

}  // namespace brackwen
