#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/descriptor.h"
#include "platform/held_folder.h"
#include "platform/internal/beneath.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"
#include "platform/pending_file.h"

namespace brackwen {
namespace {

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether `code` says that the file system (or the kernel) has no files without a name.
bool no_unnamed_files(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOENT;
}

// Gives the unnamed file `fd` the name `name` in `folder`, never replacing.
int link_unnamed(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc the descriptor itself is linked, which needs more rights than the user has
  // on most systems; it is the last way left.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// Gives the file at `temporary` in `folder` the name `name` as well, never replacing, and
// removes the temporary name: a second name then the first taken away, or where the file
// system has no second names, a rename that refuses an existing target.
int link_named(int folder, const std::string& temporary, const std::string& name) {
  if (::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0) {
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return 0;
  }
  const int code = errno;
  if (code != EPERM && code != EOPNOTSUPP && code != EMLINK) return code;
  if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

Result<PendingFile> PendingFile::create_at(int folder, const std::string& name, unsigned mode,
                                           const std::string& temporary) {
  Descriptor held(folder);
  if (!is_plain_name(name) || !is_plain_name(temporary)) return fail(os_error(EINVAL));
  int fd = ::openat(held.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::string named;
  if (fd < 0) {
    if (!no_unnamed_files(errno)) return fail(last_os_error());
    if (::unlinkat(held.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(last_os_error());
    }
    fd = ::openat(held.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0) return fail(last_os_error());
    named = temporary;
  }
  return PendingFile(std::move(held), Descriptor(fd), name, std::move(named), mode & 07777);
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& path, unsigned mode,
                                        const std::string& temporary) {
  const std::filesystem::path parent = path.parent_path();
  const int folder =
      ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail(last_os_error());
  return create_at(folder, path.filename().native(), mode, temporary);
}

Result<PendingFile> PendingFile::create_in(const HeldFolder& folder, const std::string& name,
                                           unsigned mode, const std::string& temporary) {
  const int fd = ::fcntl(internal::HeldFolderAccess::descriptor(folder), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  return create_at(fd, name, mode, temporary);
}

// A moved-from file holds no folder, and so removes nothing.
PendingFile::~PendingFile() {
  if (folder_.valid() && !linked_ && !temporary_.empty()) {
    ::unlinkat(folder_.get(), temporary_.c_str(), 0);  // a name already gone needs no removal
  }
}

Status PendingFile::write(std::span<const char> bytes) {
  return internal::write_all(fd_.get(), std::as_bytes(bytes));
}

Status PendingFile::link_into_place() {
  // The bits are set on the file itself, so the umask takes nothing away from them.
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode_)) != 0) return fail(last_os_error());
  if (auto synced = internal::sync_descriptor(fd_.get()); !synced) return synced;
  const int code = temporary_.empty() ? link_unnamed(fd_.get(), folder_.get(), name_)
                                      : link_named(folder_.get(), temporary_, name_);
  if (code != 0) return fail(os_error(code));
  linked_ = true;
  return {};
}

}  // namespace brackwen
