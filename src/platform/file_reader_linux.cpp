#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_reader.h"
#include "platform/os_error.h"

namespace brackwen {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(last_os_error());
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    Error error = last_os_error();
    ::close(fd);
    return fail(std::move(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  return FileReader(fd, static_cast<uint64_t>(info.st_size));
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
