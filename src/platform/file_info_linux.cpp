#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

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

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         NoReplaceRename way) {
  int code = EINVAL;
  if (way == NoReplaceRename::kSystemFlag) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    code = errno;
  }
  // Some network and FUSE file systems refuse the flag (EINVAL), older kernels the call
  // (ENOSYS). A new hard link is just as sure never to replace what stands at `to`: link()
  // fails with EEXIST then. The old name goes once the new one is there.
  if (code != EINVAL && code != ENOSYS) return fail(os_error(code));
  if (::link(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  if (::unlink(from.c_str()) != 0) {
    const int unlink_code = errno;
    ::unlink(to.c_str());
    return fail(os_error(unlink_code));
  }
  return {};
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

bool process_runs(uint64_t id) {
  if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace brackwen
