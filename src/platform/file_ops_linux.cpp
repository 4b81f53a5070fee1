/*
 * Reads, creates and removes single files and makes folders through direct system calls. Stamps of
 * files opened for reading come from fstat on the descriptor, so they describe the file the bytes
 * come from even if the path changes meanwhile. StampedFile and ExclusiveFile each own one
 * descriptor, with -1 meaning none; moving or closing leaves -1 behind, so no descriptor is closed
 * twice.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_ops.h"
#include "platform/internal/beneath.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// Refuses anything but a regular file: a folder with EISDIR's text, the rest with EINVAL's.
Status check_regular(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(os_error(EINVAL));
  return {};
}

// Reads the opened regular file `file` to its end; `info` is its fstat.
Result<StampedContents> read_opened(const internal::Descriptor& file, const struct stat& info) {
  if (auto regular = check_regular(info); !regular) return fail(regular.error());
  StampedContents contents{.stamp = internal::stamp_of(info)};
  // One byte more than the reported size, so that the end is seen without growing the buffer;
  // a file that grows meanwhile is still read to its end.
  contents.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // A 10-byte file gets an 11-byte buffer: the first read usually returns 10, the next asks for
    // 1 and gets 0, the end. Had the file grown to fill all 11, the buffer would gain 65,536 bytes
    // and reading go on.
    if (filled == contents.bytes.size()) contents.bytes.resize(filled + (1 << 16));
    const ssize_t got =
        ::read(file.get(), contents.bytes.data() + filled, contents.bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  contents.bytes.resize(filled);
  return contents;
}

}  // namespace

Result<FileStamp> link_stamp(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return fail(last_os_error());
  return internal::stamp_of(info);
}

Result<StampedContents> read_stamped_file(const std::filesystem::path& path) {
  // O_NONBLOCK matters before the type is known: opening a FIFO with no writer would otherwise
  // wait here, ahead of the check that refuses it.
  internal::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return fail(last_os_error());
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  return read_opened(file, info);
}

Result<StampedFile> StampedFile::adopt(int fd) {
  // Owned from the first line, so each refusal below closes the descriptor and the caller must
  // not.
  internal::Descriptor file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (auto regular = check_regular(info); !regular) return fail(regular.error());
  return StampedFile(file.release(), internal::stamp_of(info));
}

Result<StampedFile> StampedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(last_os_error());
  return adopt(fd);
}

StampedFile::StampedFile(StampedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_) {}

StampedFile& StampedFile::operator=(StampedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    stamp_ = other.stamp_;
  }
  return *this;
}

StampedFile::~StampedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> StampedFile::read_at(uint64_t offset, std::span<char> into) const {
  std::size_t filled = 0;
  while (filled < into.size()) {
    // pread takes its own offset and leaves the file position alone. Asked for 100 bytes at offset
    // 50 of a 120-byte file, it can return 70, then 0 at offset 120; the result is 70, and a short
    // count means the file ended.
    const ssize_t got = ::pread(fd_, into.data() + filled, into.size() - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Result<ExclusiveFile> ExclusiveFile::create(const std::filesystem::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(last_os_error());
  return ExclusiveFile(fd);
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveFile::~ExclusiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ExclusiveFile::write(std::span<const char> bytes) {
  return internal::write_all(fd_, std::as_bytes(bytes));
}

Status ExclusiveFile::sync() { return internal::sync_descriptor(fd_); }

// The member becomes -1 before the close, so even after a reported error the destructor does not
// close a number that may by then belong to another file.
Status ExclusiveFile::close() { return internal::close_descriptor(std::exchange(fd_, -1)); }

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return {};
}

Status create_folders(const std::filesystem::path& path) {
  // Tries the deepest folder first and climbs only on ENOENT. For "a/b/c" where just "a" exists,
  // this fails, the recursion makes "a/b", and the second mkdir makes "a/b/c".
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int code = errno;
  struct stat info;
  if (code == EEXIST) {
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  const std::filesystem::path parent = path.parent_path();
  // An empty parent, or a root that is its own parent, leaves nothing higher to make and ends the
  // recursion.
  if (code != ENOENT || parent.empty() || parent == path) return fail(os_error(code));
  if (auto made = create_folders(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Another process may have made it meanwhile.
  const int again = errno;
  // A trailing slash can lead here too: the parent of "a/b/" is "a/b", so the recursion has
  // already made the folder.
  if (again == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return fail(os_error(again));
}

Status create_private_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    // The error_code overload reports failure without throwing, so it can be returned like the
    // others.
    if (error) return fail(os_error(error.value()));
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int code = errno;
  struct stat info;
  if (code == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return fail(os_error(code));
}

}  // namespace brackwen
