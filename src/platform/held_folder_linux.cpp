#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/descriptor.h"
#include "platform/held_folder.h"
#include "platform/internal/beneath.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/long_path.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// `relative` as one text "a/b/c", empty and "." components dropped; none when it is absolute
// or climbs with "..". Made in one pass, so that a deep path costs no list of its components.
std::optional<std::string> normalized(const std::filesystem::path& relative) {
  const std::string& text = relative.native();
  if (!text.empty() && text.front() == '/') return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// The components of a normalized text.
std::vector<std::string> components_of(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    parts.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return parts;
}

// One piece of a path beneath `at`, following no link and never climbing out of it.
int openat2_beneath(int at, const char* piece, int flags, const void*) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, at, piece, &how, sizeof how));
}

bool is_link(int dir, const std::string& name) {
  struct stat info;
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Opens `parts` beneath `dir` one folder at a time, each with O_NOFOLLOW, making the missing
// ones with `create_missing`.
Result<int> open_by_hand(int dir, const std::filesystem::path& dir_path,
                         const std::vector<std::string>& parts, int flags, bool create_missing,
                         std::filesystem::path* link) {
  std::optional<Descriptor> held;
  int at = dir;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string& name = parts[i];
    if (create_missing && ::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(last_os_error());
    }
    const int step_flags = last ? flags : O_PATH | O_DIRECTORY;
    const int fd = ::openat(at, name.c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      // A link is refused as ELOOP (opened as a folder, the system says ENOTDIR).
      if (!is_link(at, name)) return fail(os_error(code));
      if (link != nullptr && (!last || (flags & O_DIRECTORY) != 0)) {
        *link = dir_path;
        for (size_t up_to = 0; up_to <= i; ++up_to) *link /= parts[up_to];
      }
      return fail(os_error(ELOOP));
    }
    if (last) return fd;
    held.emplace(fd);
    at = fd;
  }
  return fail(os_error(EINVAL));  // not reached: `parts` is never empty here
}

// The folder holding `relative`'s last component, and that component's name; an empty
// `relative` gives EINVAL's text.
struct Entry {
  Descriptor folder;
  std::string name;
};
Result<Entry> open_entry_folder(int dir, const std::filesystem::path& dir_path,
                                const std::filesystem::path& relative,
                                std::filesystem::path* link) {
  const std::optional<std::string> text = normalized(relative);
  if (!text) return fail(os_error(EXDEV));
  if (text->empty()) return fail(os_error(EINVAL));
  const size_t slash = text->rfind('/');
  const std::filesystem::path parent = slash == std::string::npos ? "" : text->substr(0, slash);
  std::string name = slash == std::string::npos ? *text : text->substr(slash + 1);
  auto folder = internal::open_beneath(dir, dir_path, parent, O_PATH | O_DIRECTORY, false, link);
  if (!folder) return fail(std::move(folder.error()));
  return Entry{Descriptor(*folder), std::move(name)};
}

// What `relative` names beneath `dir`, a link at its end described as itself.
Result<struct stat> examine(int dir, const std::filesystem::path& dir_path,
                            const std::filesystem::path& relative, std::filesystem::path* link) {
  struct stat info;
  const std::optional<std::string> text = normalized(relative);
  if (!text) return fail(os_error(EXDEV));
  if (text->empty()) {
    if (::fstat(dir, &info) != 0) return fail(last_os_error());
    return info;
  }
  auto entry = open_entry_folder(dir, dir_path, relative, link);
  if (!entry) return fail(std::move(entry.error()));
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  return info;
}

}  // namespace

namespace internal {

Result<int> open_beneath(int dir, const std::filesystem::path& dir_path,
                         const std::filesystem::path& relative, int flags, bool create_missing,
                         std::filesystem::path* link) {
  const std::optional<std::string> text = normalized(relative);
  if (!text) return fail(os_error(EXDEV));
  if (text->empty()) {
    const int fd = ::openat(dir, ".", flags | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    return fd;
  }
  if (!create_missing) {
    // A path too long for one call goes a piece at a time, each beneath the folder before it.
    const int fd = open_path(dir, *text, flags, openat2_beneath);
    if (fd >= 0) return fd;
    // Kernels before 5.6 and sandboxes that filter the call leave the walk by hand, which also
    // tells which component is the link that refused the path.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != ELOOP && errno != ENOTDIR) {
      return fail(last_os_error());
    }
  }
  return open_by_hand(dir, dir_path, components_of(*text), flags, create_missing, link);
}

}  // namespace internal

namespace {

// Takes the folder descriptor `fd` over as the held folder `path`.
Result<HeldFolder> hold(int fd, std::filesystem::path path) {
  Descriptor folder(fd);
  struct stat info;
  if (::fstat(folder.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISDIR(info.st_mode)) return fail(os_error(ENOTDIR));
  return internal::HeldFolderAccess::make(folder.release(), std::move(path),
                                          internal::identity_of(info));
}

}  // namespace

Result<HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return hold(fd, path);
}

Result<HeldFolder> HeldFolder::open_without_links(const std::filesystem::path& path,
                                                  bool create_missing,
                                                  std::filesystem::path* link) {
  // The root folder, or the current one, is where a path begins; every component after it is
  // reached from there.
  auto top = open(path.is_absolute() ? path.root_path() : std::filesystem::path());
  if (!top) return fail(std::move(top.error()));
  return top->folder(path.relative_path(), create_missing, link);
}

namespace {

// Whether someone other than the owner may write to the folder `info` describes.
bool others_may_write(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether the folder `info` (at `path`, reached from the folder `above` when it is given) may be
// passed through; describes it in `untrusted` when not.
bool trusted(const struct stat& info, const struct stat* above, const std::filesystem::path& path,
             UntrustedFolder* untrusted) {
  const uid_t self = ::geteuid();
  UntrustedFolder found{.path = path, .owner = static_cast<uint32_t>(info.st_uid)};
  if (others_may_write(info) &&
      ((info.st_mode & S_ISVTX) == 0 || (info.st_uid != 0 && info.st_uid != self))) {
    found.others_may_write = true;
  } else if (above == nullptr || above->st_uid == 0 || above->st_uid == info.st_uid) {
    return true;
  }
  if (untrusted != nullptr) *untrusted = std::move(found);
  return false;
}

}  // namespace

Result<HeldFolder> HeldFolder::open_trusted(const std::filesystem::path& path, bool create_missing,
                                            std::filesystem::path* link,
                                            UntrustedFolder* untrusted) {
  const std::optional<std::string> text = normalized(path.relative_path());
  if (!text) return fail(os_error(EXDEV));
  std::filesystem::path reached = path.is_absolute() ? path.root_path() : std::filesystem::path();
  std::optional<Descriptor> at;
  at.emplace(::open(reached.empty() ? "." : reached.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at->get() < 0) return fail(last_os_error());
  struct stat info;
  if (::fstat(at->get(), &info) != 0) return fail(last_os_error());
  if (!trusted(info, nullptr, reached.empty() ? "." : reached, untrusted)) {
    return fail(os_error(EPERM));
  }
  for (const std::string& name : components_of(*text)) {
    reached /= name;
    if (create_missing && ::mkdirat(at->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(last_os_error());
    }
    const int next =
        ::openat(at->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int code = errno;
      if (!is_link(at->get(), name)) return fail(os_error(code));
      if (link != nullptr) *link = reached;
      return fail(os_error(ELOOP));
    }
    at.emplace(next);
    struct stat next_info;
    if (::fstat(next, &next_info) != 0) return fail(last_os_error());
    if (!trusted(next_info, &info, reached, untrusted)) return fail(os_error(EPERM));
    info = next_info;
  }
  return internal::HeldFolderAccess::make(at->release(), path, internal::identity_of(info));
}

Result<std::filesystem::path> HeldFolder::location() const {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(self.c_str(), target.data(), target.size());
  if (length < 0) return fail(last_os_error());
  if (static_cast<size_t>(length) == target.size()) return fail(os_error(ENAMETOOLONG));
  target.resize(static_cast<size_t>(length));
  // A folder that was removed, or is not reachable from this process's root, has a text there
  // that names something else, or nothing.
  struct stat info;
  if (target.empty() || target.front() != '/' || ::stat(target.c_str(), &info) != 0 ||
      internal::identity_of(info) != identity_) {
    return fail(os_error(ESTALE));
  }
  return std::filesystem::path(std::move(target));
}

Result<HeldFolder> HeldFolder::folder(const std::filesystem::path& relative, bool create_missing,
                                      std::filesystem::path* link) const {
  const std::optional<std::string> text = normalized(relative);
  if (!text) return fail(os_error(EXDEV));
  auto fd =
      internal::open_beneath(fd_.get(), path_, *text, O_PATH | O_DIRECTORY, create_missing, link);
  if (!fd) return fail(std::move(fd.error()));
  return hold(*fd, text->empty() ? path_ : path_ / *text);
}

Result<FileStatus> HeldFolder::status(const std::filesystem::path& relative,
                                      std::filesystem::path* link) const {
  auto info = examine(fd_.get(), path_, relative, link);
  if (!info) return fail(std::move(info.error()));
  return internal::status_of(*info);
}

Status HeldFolder::remove_file(const std::filesystem::path& relative, const FileIdentity& expected,
                               std::filesystem::path* link) const {
  auto entry = open_entry_folder(fd_.get(), path_, relative, link);
  if (!entry) return fail(std::move(entry.error()));
  struct stat info;
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  if (internal::identity_of(info) != expected) return fail(os_error(ESTALE));
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), 0) != 0) return fail(last_os_error());
  return {};
}

Result<FileWriter> HeldFolder::create_file(const std::string& name, unsigned mode) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(os_error(EINVAL));
  }
  const int fd =
      ::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode));
  if (fd < 0) return fail(last_os_error());
  return FileWriter(fd);
}

Status HeldFolder::sync() const {
  // The folder is held for reaching paths only; flushing it takes a descriptor that reads it.
  Descriptor readable(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) return fail(last_os_error());
  return internal::sync_descriptor(readable.get());
}

std::optional<std::filesystem::path> path_below(const std::filesystem::path& top,
                                                const std::filesystem::path& path) {
  auto components = [](const std::filesystem::path& whole) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : whole) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
  };
  const auto outer = components(top);
  const auto all = components(path);
  if (all.size() < outer.size()) return std::nullopt;
  std::filesystem::path relative;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < outer.size()) {
      if (all[i] != outer[i]) return std::nullopt;
      continue;
    }
    if (all[i] == "..") return std::nullopt;
    relative /= all[i];
  }
  return relative;
}

}  // namespace brackwen
