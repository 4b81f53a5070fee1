#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/descriptor.h"
#include "platform/file_reader.h"
#include "platform/internal/beneath.h"
#include "platform/internal/long_path.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

using internal::identity_of;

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
  return internal::stat_path(path.native(), info, follow_link) == 0 && identity_of(info) == found;
}

// The descriptor of `path` opened for reading as `policy` resolves it.
Result<int> open_descriptor(const std::filesystem::path& path, OpenPolicy policy,
                            const OpenOptions& options) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  switch (policy) {
    case OpenPolicy::kFollowLinks:
    case OpenPolicy::kNoLinkAtLastStep: {
      const int flags = kFlags | (policy == OpenPolicy::kNoLinkAtLastStep ? O_NOFOLLOW : 0);
      const int fd = internal::open_path(AT_FDCWD, path.native(), flags);
      if (fd < 0) return fail(last_os_error());
      return fd;
    }
    case OpenPolicy::kBeneathHeldFolder:
      return internal::open_beneath(internal::HeldFolderAccess::descriptor(*options.beneath),
                                    options.beneath->path(), path, O_RDONLY | O_NONBLOCK, false,
                                    options.link);
  }
  return fail(os_error(EINVAL));  // not reached: every policy is handled above
}

// One of open_file()'s own refusals, in the words of the system's error `code`.
Error refusal(int code) {
  return Error(ErrorKind::kNotTheFileAsked, os_error(code).message(), code);
}

}  // namespace

Result<FileReader> open_file(const std::filesystem::path& path, OpenPolicy policy,
                             const OpenOptions& options) {
  if ((policy == OpenPolicy::kBeneathHeldFolder) != (options.beneath != nullptr)) {
    return fail(os_error(EINVAL));
  }
  auto opened = open_descriptor(path, policy, options);
  if (!opened) return fail(std::move(opened.error()));
  Descriptor file(*opened);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (S_ISDIR(info.st_mode)) return fail(refusal(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(refusal(EINVAL));
  const FileIdentity found = identity_of(info);
  // The mount case looks the path up again, which only a path the system resolves allows.
  if (options.expected && found != *options.expected &&
      !(policy != OpenPolicy::kBeneathHeldFolder && is_mount_root(file.get()) &&
        names_now(path, policy == OpenPolicy::kFollowLinks, found))) {
    return fail(refusal(ESTALE));
  }
  return FileReader(file.release(), internal::status_of(info));
}

Result<std::size_t> FileReader::read(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), into.data(), into.size());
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
    const ssize_t got = ::pread(fd_.get(), into.data() + total, into.size() - total,
                                static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(last_os_error());
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

Result<std::string> FileReader::read_to_end() {
  // One byte more than the size at the open, so that the end is seen without growing the
  // buffer; a file that grows meanwhile is still read to its end.
  std::string bytes(static_cast<std::size_t>(opened_.size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(filled + (1 << 16));
    auto got = read(std::as_writable_bytes(std::span(bytes).subspan(filled)));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

Result<bool> FileReader::changed_since_open() const {
  struct stat info;
  if (::fstat(fd_.get(), &info) != 0) return fail(last_os_error());
  const FileStatus now = internal::status_of(info);
  return now.size != opened_.size || now.modified != opened_.modified ||
         now.changed != opened_.changed;
}

}  // namespace brackwen
