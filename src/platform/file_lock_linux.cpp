#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_lock.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {

Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& path) {
  struct stat opened;
  auto fd = internal::open_for_reading(path, opened);
  if (!fd) return fail(fd.error());
  internal::Descriptor file(*fd);
  if (S_ISDIR(opened.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(opened.st_mode)) return fail(os_error(EINVAL));
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  // The lock is the file's; the caller acts through the name, which must still mean that file.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(last_os_error());
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return std::nullopt;
  return FileLock(file.release());
}

Result<bool> hold_lock_until_exit(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(last_os_error());
  internal::Descriptor file(fd);
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return fail(last_os_error());
  if (!S_ISREG(opened.st_mode)) return fail(os_error(EINVAL));
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(last_os_error());
  }
  (void)file.release();  // open until the process ends: the lock with it
  return true;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file unlocks it
}

}  // namespace brackwen
