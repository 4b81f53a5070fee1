#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "platform/os_error.h"
#include "platform/internal/descriptor.h"
#include "platform/owned_folder.h"

namespace brackwen {
namespace {

using internal::Descriptor;


Status check_owner(const std::filesystem::path& folder, const struct stat& info) {
  if (info.st_uid != ::geteuid()) {
    return fail("{} belongs to another user; it is not used", display(folder));
  }
  return {};
}

// Opens the folder itself, refusing a link at its last component and a folder of another user.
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
  if (auto owned = check_owner(folder, info); !owned) {
    ::close(fd);
    return fail(owned.error());
  }
  return fd;
}

}  // namespace

Status make_owned_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    struct stat info;
    // A link to a folder makes create_directories succeed, a link to nothing fails it; both are
    // told apart below by looking at the name itself.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return fail(os_error(error.value()));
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
  Descriptor file(::openat(dir.get(), std::string(name).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(last_os_error());
  if (auto written = internal::write_all(file.get(), std::as_bytes(std::span(contents)));
      !written) {
    return written;
  }
  return file.close();
}

}  // namespace brackwen
