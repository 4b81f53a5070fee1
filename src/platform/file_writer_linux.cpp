#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_writer.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {

Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error());
  return FileWriter(fd);
}

FileWriter::FileWriter(FileWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(std::span<const std::byte> bytes) {
  return internal::write_all(fd_, bytes);
}

Status FileWriter::sync() { return internal::sync_descriptor(fd_); }

Status FileWriter::close() { return internal::close_descriptor(std::exchange(fd_, -1)); }

}  // namespace brackwen
