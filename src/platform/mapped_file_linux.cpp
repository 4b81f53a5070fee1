#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/internal/descriptor.h"
#include "platform/mapped_file.h"
#include "platform/os_error.h"

namespace brackwen {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  struct stat info;
  auto opened = internal::open_for_reading(path, info);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(os_error(EINVAL));
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile();
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_errno = errno;
  ::close(fd);
  if (data == MAP_FAILED) return fail(os_error(map_errno));
  return MappedFile(static_cast<const std::byte*>(data), size);
}

void MappedFile::prefetch(std::size_t offset, std::size_t length) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (offset > size_ || length > size_ - offset || length == 0) return;
  const std::size_t begin = offset / page * page;
  ::madvise(const_cast<std::byte*>(data_) + begin, offset + length - begin, MADV_POPULATE_READ);
}

void MappedFile::release(std::size_t offset, std::size_t length) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (offset > size_ || length > size_ - offset) return;
  const std::size_t begin = (offset + page - 1) / page * page;
  const std::size_t end = (offset + length) / page * page;
  if (end <= begin) return;
  ::madvise(const_cast<std::byte*>(data_) + begin, end - begin, MADV_DONTNEED);
}

void MappedFile::release_around(std::size_t offset, std::size_t length) const {
  // On a fault in a file mapping the system maps cached neighbours too: 64 KiB of them, or the
  // whole large page-cache block holding the page, which never crosses an aligned 2 MiB block
  // of the address space.
  constexpr std::uintptr_t kFaultAroundBytes = 2 * 1024 * 1024;
  if (offset > size_ || length > size_ - offset || length == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t last = first + (size_ + page - 1) / page * page;
  const std::uintptr_t begin =
      std::max(first, (first + offset) / kFaultAroundBytes * kFaultAroundBytes);
  const std::uintptr_t end = std::min(
      last, (first + offset + length + kFaultAroundBytes - 1) / kFaultAroundBytes * kFaultAroundBytes);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace brackwen
