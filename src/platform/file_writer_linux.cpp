#include <unistd.h>

#include <utility>

#include "platform/file_writer.h"
#include "platform/internal/descriptor.h"

namespace brackwen {

Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  auto fd = internal::create_new_file(path);
  if (!fd) return fail(std::move(fd.error()));
  return FileWriter(*fd);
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
