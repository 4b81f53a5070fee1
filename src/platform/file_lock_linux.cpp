/*
 * Takes exclusive flock locks, which belong to the open file and last as long as its descriptor.
 * acquire() and try_acquire() share lock(), which locks an existing file and then checks that the
 * name still leads to it; create_new() fills and locks a file before naming it. An empty result is
 * no error: the lock is held elsewhere, or the name is taken, gone or means another file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/descriptor.h"
#include "platform/file_lock.h"
#include "platform/file_reader.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/file_reader_access.h"
#include "platform/os_error.h"

namespace brackwen {

Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& path) {
  return lock(path, /*wait=*/true);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  return lock(path, /*wait=*/false);
}

Result<std::optional<FileLock>> FileLock::create_new(const std::filesystem::path& path,
                                                     std::string_view contents) {
  const std::filesystem::path parent = path.parent_path();
  // Later steps work relative to this descriptor, so the temporary and final names stay in one
  // folder even if the path is renamed meanwhile.
  Descriptor folder(
      ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(last_os_error());
  const std::string name = path.filename().native();
  int fd = ::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::string temporary;
  if (fd < 0) {
    // No unnamed files here: a name of this process's own, locked before the real name is given.
    temporary = "." + name + "." + std::to_string(::getpid()) + ".part";
    (void)::unlinkat(folder.get(), temporary.c_str(), 0);
    // For name "x" in process 412 this is ".x.412.part"; the unlink clears a leftover, which
    // O_EXCL would refuse.
    fd = ::openat(folder.get(), temporary.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error());
  }
  Descriptor file(fd);
  // Locked before the final name exists, so whoever opens that name finds the contents complete
  // and the lock taken.
  if (::flock(file.get(), LOCK_EX) != 0) return fail(last_os_error());
  if (auto written = internal::write_all(file.get(), std::as_bytes(std::span(contents)));
      !written) {
    if (!temporary.empty()) (void)::unlinkat(folder.get(), temporary.c_str(), 0);
    return fail(written.error());
  }
  int linked = 0;
  if (temporary.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    // AT_SYMLINK_FOLLOW resolves the /proc link to the unnamed file itself. linkat() never
    // replaces a name, so the later of two creators gets EEXIST.
    linked = ::linkat(AT_FDCWD, self.c_str(), folder.get(), name.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::linkat(folder.get(), temporary.c_str(), folder.get(), name.c_str(), 0);
    // Kept because the unlink may overwrite errno, which the checks below read.
    const int code = errno;
    (void)::unlinkat(folder.get(), temporary.c_str(), 0);
    errno = code;
  }
  if (linked != 0) {
    if (errno == EEXIST) return std::nullopt;
    return fail(last_os_error());
  }
  return FileLock(file.release());
}

Result<std::optional<FileLock>> FileLock::lock(const std::filesystem::path& path, bool wait) {
  auto opened = open_file(path, OpenPolicy::kFollowLinks);
  if (!opened) return fail(opened.error());
  Descriptor file(internal::FileReaderAccess::release(*opened));
  const FileIdentity& identity = opened->status().identity;
  while (::flock(file.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (!wait && errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return fail(last_os_error());
  }
  // The lock is the file's; the caller acts through the name, which must still mean that file.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(last_os_error());
  }
  // The holder may have replaced the file during the wait: a lock on inode 10 is no use once the
  // name leads to inode 11.
  if (static_cast<uint64_t>(named.st_dev) != identity.device ||
      static_cast<uint64_t>(named.st_ino) != identity.inode) {
    return std::nullopt;
  }
  return FileLock(file.release());
}

Result<bool> hold_lock_until_exit(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(last_os_error());
  Descriptor file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return fail(last_os_error());
  if (!S_ISREG(opened.st_mode)) return fail(os_error(EINVAL));
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    // Separate opens conflict even within one process, so a second call for a file already held
    // here also returns false.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(last_os_error());
  }
  (void)file.release();  // open until the process ends: the lock with it
  return true;
}

}  // namespace brackwen
