#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "platform/descriptor.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/new_folder.h"
#include "platform/os_error.h"
#include "platform/owned_folder.h"

namespace brackwen {
namespace {

// A folder of this user that no one else may write to: anyone who can write there can put a
// file, a folder or a link in place of one of ours.
Status check_ours(const std::filesystem::path& folder, const struct stat& info) {
  if (info.st_uid != ::geteuid()) {
    return fail("{} belongs to another user; it is not used", display(folder));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("{} can be written by other users; it is not used", display(folder));
  }
  return {};
}

// Creates a file that did not exist, under a new name in the folder `dir` made from `name`;
// returns its descriptor and name.
Result<std::pair<int, std::string>> create_temporary(int dir, std::string_view name) {
  static std::atomic<uint64_t> counter = 0;
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string temporary = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter++);
    const int fd = ::openat(dir, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair(fd, std::move(temporary));
    if (errno != EEXIST) return fail(last_os_error());
  }
  return fail(os_error(EEXIST));
}

// Opens the folder itself, refusing a link at its last component and a folder that is not ours
// (check_ours).
Result<int> open_owned_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    struct stat info;
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return fail("{} is a link; it is not used", display(folder));
    }
    return fail(os_error(code));
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(os_error(code));
  }
  if (auto owned = check_ours(folder, info); !owned) {
    ::close(fd);
    return fail(owned.error());
  }
  return fd;
}

}  // namespace

Status make_owned_folder(const std::filesystem::path& folder) {
  // Made writable by this user alone, whatever the umask lets others do.
  if (Status made = internal::make_folder_and_parents(folder, 0755); !made) {
    struct stat info;
    // A folder or a link is told apart below; anything else is in the way.
    if (made.error().os_code() != EEXIST || ::lstat(folder.c_str(), &info) != 0 ||
        !(S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
      return made;
    }
  }
  auto fd = open_owned_folder(folder);
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

Status write_in_owned_folder(const std::filesystem::path& folder, std::string_view name,
                             std::string_view contents) {
  auto folder_fd = open_owned_folder(folder);
  if (!folder_fd) return fail(folder_fd.error());
  Descriptor dir(*folder_fd);
  auto temporary = create_temporary(dir.get(), name);
  if (!temporary) return fail(temporary.error());
  Descriptor file(temporary->first);
  Status written = internal::write_all(file.get(), std::as_bytes(std::span(contents)));
  if (written) written = file.close();
  if (written &&
      ::renameat(dir.get(), temporary->second.c_str(), dir.get(), std::string(name).c_str()) != 0) {
    written = fail(last_os_error());
  }
  if (!written) (void)::unlinkat(dir.get(), temporary->second.c_str(), 0);
  return written;
}

Status make_user_only_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // Made here, so it is ours: the umask may have taken bits the owner needs.
    if (::chmod(folder.c_str(), 0700) != 0) return fail(last_os_error());
  } else if (errno != EEXIST) {
    return fail(last_os_error());
  }
  return check_user_only_folder(folder);
}

Result<std::filesystem::path> make_fresh_user_only_folder(const std::filesystem::path& parent,
                                                          std::string_view prefix) {
  std::string name = (parent / prefix).native() + "XXXXXX";
  // Under a name no one had taken, so it is ours: the umask may have taken bits the owner needs.
  if (::mkdtemp(name.data()) == nullptr) return fail(last_os_error());
  if (::chmod(name.c_str(), 0700) != 0) return fail(last_os_error());
  return std::filesystem::path(std::move(name));
}

Status check_user_only_folder(const std::filesystem::path& folder) {
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0) return fail(last_os_error());
  if (S_ISLNK(info.st_mode)) return fail("{} is a link; it is not used", display(folder));
  if (!S_ISDIR(info.st_mode)) return fail("{} is not a folder; it is not used", display(folder));
  if (info.st_uid != ::geteuid()) {
    return fail("{} belongs to another user; it is not used", display(folder));
  }
  const unsigned mode = info.st_mode & 07777;
  if (mode != 0700)
    return fail("{} has mode {:04o}, not 0700; it is not used", display(folder), mode);
  return {};
}

}  // namespace brackwen
