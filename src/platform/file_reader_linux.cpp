#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_reader.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  struct stat info;
  auto opened = internal::open_for_reading(path, info);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  return FileReader(fd, static_cast<uint64_t>(info.st_size));
}

Result<std::optional<FileReader>> FileReader::open_listed(const std::filesystem::path& path,
                                                          const FileIdentity& expected,
                                                          bool follow_link) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  internal::Descriptor file(::open(path.c_str(), flags));
  if (file.get() < 0) {
    const int code = errno;
    if (code == ELOOP && !follow_link) return std::nullopt;  // the entry is a link now
    return fail(os_error(code));
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  const FileIdentity found{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  if (!S_ISREG(info.st_mode) || found != expected) return std::nullopt;
  return FileReader(file.release(), static_cast<uint64_t>(info.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReader::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::read(fd_, into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<std::size_t> FileReader::read_full(std::span<std::byte> into) {
  std::size_t total = 0;
  while (total < into.size()) {
    auto got = read(into.subspan(total));
    if (!got) return got;
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

}  // namespace brackwen
