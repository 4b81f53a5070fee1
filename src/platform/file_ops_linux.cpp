#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_ops.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

FileStamp stamp_of(const struct stat& info) {
  FileStamp stamp;
  if (S_ISREG(info.st_mode)) {
    stamp.type = FileType::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    stamp.type = FileType::kDirectory;
  } else if (S_ISLNK(info.st_mode)) {
    stamp.type = FileType::kSymlink;
  }
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  return stamp;
}

// Refuses anything but a regular file: a folder with EISDIR's text, the rest with EINVAL's.
Status check_regular(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(os_error(EINVAL));
  return {};
}

// Reads the opened regular file `file` to its end; `info` is its fstat.
Result<StampedContents> read_opened(const internal::Descriptor& file, const struct stat& info) {
  if (auto regular = check_regular(info); !regular) return fail(regular.error());
  StampedContents contents{.stamp = stamp_of(info)};
  // One byte more than the reported size, so that the end is seen without growing the buffer;
  // a file that grows meanwhile is still read to its end.
  contents.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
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

// The components of `path` after those of `root`, empty and "." ones skipped; none when `path`
// is not `root` or below it, or climbs with "..".
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& path) {
  auto components = [](const std::filesystem::path& whole) {
    std::vector<std::string> parts;
    for (const auto& part : whole) {
      if (!part.empty() && part != ".") parts.push_back(part.native());
    }
    return parts;
  };
  const std::vector<std::string> top = components(root);
  std::vector<std::string> all = components(path);
  if (all.size() < top.size() || !std::equal(top.begin(), top.end(), all.begin())) {
    return std::nullopt;
  }
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top.size()));
  if (std::find(all.begin(), all.end(), "..") != all.end()) return std::nullopt;
  return all;
}

// The error of an open of `name` in `dir` that failed with `code`: a link refused for
// O_DIRECTORY is reported as ENOTDIR, and is turned into ELOOP like every other link.
Error open_error(int dir, const char* name, int code) {
  struct stat info;
  if (code == ENOTDIR && ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return os_error(ELOOP);
  }
  return os_error(code);
}

// openat of `name` in `dir` without following a link at it (ELOOP's text for one).
Result<int> open_entry_no_link(int dir, const std::string& name, int flags) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(open_error(dir, name.c_str(), errno));
  return fd;
}

// Opens `root` joined with `below` with `flags`, following no link in any of `below`: one
// openat2 call where the kernel has it, else one component at a time.
Result<int> open_below(const std::filesystem::path& root, const std::vector<std::string>& below,
                       int flags) {
  if (below.empty()) {
    const int fd = ::open(root.empty() ? "." : root.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    return fd;
  }
  std::optional<internal::Descriptor> dir;
  dir.emplace(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir->get() < 0) return fail(last_os_error());
  std::string relative;
  for (const std::string& part : below) relative += (relative.empty() ? "" : "/") + part;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, dir->get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Kernels before 5.6, and sandboxes that filter the call, leave the walk by hand.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG) {
    return fail(open_error(dir->get(), relative.c_str(), errno));
  }
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    auto next = open_entry_no_link(dir->get(), below[i], O_PATH | O_DIRECTORY);
    if (!next) return fail(std::move(next.error()));
    dir.emplace(*next);
  }
  return open_entry_no_link(dir->get(), below.back(), flags);
}


}  // namespace

Result<FileStamp> link_stamp(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return fail(last_os_error());
  return stamp_of(info);
}

Result<StampedContents> read_stamped_file(const std::filesystem::path& path) {
  internal::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return fail(last_os_error());
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  return read_opened(file, info);
}

Result<StampedFile> StampedFile::adopt(int fd) {
  internal::Descriptor file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (auto regular = check_regular(info); !regular) return fail(regular.error());
  return StampedFile(file.release(), stamp_of(info));
}

Result<StampedFile> StampedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(last_os_error());
  return adopt(fd);
}

Result<StampedFile> StampedFile::open_below(const std::filesystem::path& root,
                                            const std::filesystem::path& path) {
  const auto below = components_below(root, path);
  if (!below) return fail(os_error(EXDEV));
  auto opened = brackwen::open_below(root, *below, O_RDONLY | O_NONBLOCK);
  if (!opened) return fail(std::move(opened.error()));
  return adopt(*opened);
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

Status remove_file_below(const std::filesystem::path& root, const std::filesystem::path& path,
                         const FileStamp& expected) {
  auto below = components_below(root, path);
  if (!below) return fail(os_error(EXDEV));
  // The folder that holds the entry: reached below the root, or, for a root that is the file
  // itself, the root's own folder.
  std::filesystem::path top = root;
  std::string name;
  if (below->empty()) {
    top = path.parent_path();
    name = path.filename().native();
  } else {
    name = below->back();
    below->pop_back();
  }
  auto opened = open_below(top, *below, O_PATH | O_DIRECTORY);
  if (!opened) return fail(std::move(opened.error()));
  internal::Descriptor folder(*opened);
  struct stat info;
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  if (static_cast<uint64_t>(info.st_dev) != expected.device ||
      static_cast<uint64_t>(info.st_ino) != expected.inode) {
    return fail(os_error(ESTALE));
  }
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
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

Status ExclusiveFile::close() { return internal::close_descriptor(std::exchange(fd_, -1)); }

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return {};
}

Status create_folders(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int code = errno;
  struct stat info;
  if (code == EEXIST) {
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  const std::filesystem::path parent = path.parent_path();
  if (code != ENOENT || parent.empty() || parent == path) return fail(os_error(code));
  if (auto made = create_folders(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // Another process may have made it meanwhile.
  const int again = errno;
  if (again == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return fail(os_error(again));
}

Status create_private_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return fail(os_error(error.value()));
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int code = errno;
  struct stat info;
  if (code == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return fail(os_error(code));
}

}  // namespace brackwen
