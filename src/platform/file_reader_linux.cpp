#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_reader.h"
#include "platform/internal/beneath.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/long_path.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

using internal::identity_of;

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// A file mounted on another (a bind mount of one file) is listed by its folder entry as the
// file below the mount; such a file is recognised by what its path names now instead.
bool is_mount_root(int fd) {
  struct statx info;
  return ::statx(fd, "", AT_EMPTY_PATH, 0, &info) == 0 &&
         (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool names_now(const std::filesystem::path& path, bool follow_link, const FileIdentity& found) {
  struct stat info;
  return internal::stat_path(path.native(), info, follow_link) == 0 &&
         identity_of(info) == found;
}

}  // namespace

FileReader::Stamp FileReader::stamp_of(const struct stat& info) {
  return Stamp{.size = static_cast<uint64_t>(info.st_size),
               .modified_ns = nanoseconds(info.st_mtim),
               .changed_ns = nanoseconds(info.st_ctim)};
}

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  struct stat info;
  auto opened = internal::open_for_reading(path, info);
  if (!opened) return fail(opened.error());
  const int fd = *opened;
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(os_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  return FileReader(fd, stamp_of(info), identity_of(info));
}

Result<std::optional<FileReader>> FileReader::open_beneath(const HeldFolder& folder,
                                                           const std::filesystem::path& relative) {
  auto opened =
      internal::open_beneath(internal::HeldFolderAccess::descriptor(folder), folder.path(),
                             relative, O_RDONLY | O_NONBLOCK, false, nullptr);
  if (!opened) {
    if (opened.error().os_code() == ELOOP) return std::nullopt;
    return fail(std::move(opened.error()));
  }
  internal::Descriptor file(*opened);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return FileReader(file.release(), stamp_of(info), identity_of(info));
}

Result<std::optional<FileReader>> FileReader::open_listed(const std::filesystem::path& path,
                                                          const FileIdentity& expected,
                                                          bool follow_link) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  internal::Descriptor file(internal::open_path(AT_FDCWD, path.native(), flags));
  if (file.get() < 0) {
    const int code = errno;
    if (code == ELOOP && !follow_link) return std::nullopt;  // the entry is a link now
    return fail(os_error(code));
  }
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const FileIdentity found = identity_of(info);
  if (found != expected && !(is_mount_root(file.get()) && names_now(path, follow_link, found)))
    return std::nullopt;
  return FileReader(file.release(), stamp_of(info), found);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      opened_(other.opened_),
      identity_(other.identity_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    opened_ = other.opened_;
    identity_ = other.identity_;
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

Result<std::size_t> FileReader::read_full_at(uint64_t offset, std::span<std::byte> into) const {
  std::size_t total = 0;
  while (total < into.size()) {
    const ssize_t got =
        ::pread(fd_, into.data() + total, into.size() - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

Result<bool> FileReader::changed_since_open() const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return fail(last_os_error());
  return !(stamp_of(info) == opened_);
}

}  // namespace brackwen
