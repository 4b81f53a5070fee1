#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder_entries.h"
#include "platform/internal/new_folder.h"
#include "platform/os_error.h"

namespace brackwen {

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

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return {};
}

Status create_folders(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int code = errno;
  struct stat info;
  if (code == EEXIST) {
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  const std::filesystem::path parent = path.parent_path();
  if (code != ENOENT || parent.empty() || parent == path) return fail(os_error(code));
  if (auto made = create_folders(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Another process may have made it meanwhile.
  const int again = errno;
  if (again == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return fail(os_error(again));
}

Status create_private_folder(const std::filesystem::path& path) {
  Status made = internal::make_folder_and_parents(path, 0700);
  if (made) return made;
  struct stat info;
  if (made.error().os_code() == EEXIST && ::stat(path.c_str(), &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return {};
  }
  return made;
}

}  // namespace brackwen
