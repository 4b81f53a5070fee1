#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/private_files.h"

namespace brackwen {
namespace {

constexpr mode_t kOthersBits = 077;

// Tightens the folder `fd` (ours, already open) and what lies in it, `depth` levels deep at most.
void tighten_folder(int fd, int depth) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int folder = ::dirfd(listing);
  for (const std::string& name : names) {
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_uid != ::geteuid()) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth <= 0) continue;
      const int child =
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      struct stat opened;
      if (::fstat(child, &opened) != 0 || opened.st_uid != ::geteuid()) {
        ::close(child);
        continue;
      }
      if ((opened.st_mode & kOthersBits) != 0) (void)::fchmod(child, opened.st_mode & 07700);
      tighten_folder(child, depth - 1);
    } else if (S_ISREG(info.st_mode) && (info.st_mode & kOthersBits) != 0) {
      // Changed through the file opened, never through a name that may be swapped meanwhile;
      // a FIFO is never waited on.
      Descriptor file(
          ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened;
      if (file.get() >= 0 && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
          opened.st_uid == ::geteuid()) {
        (void)::fchmod(file.get(), opened.st_mode & 07700);
      }
    }
  }
  ::closedir(listing);
}

}  // namespace

void keep_new_files_private() { ::umask(kOthersBits); }

void make_private(const std::filesystem::path& path, bool with_contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() ||
      !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
    ::close(fd);
    return;
  }
  if ((info.st_mode & kOthersBits) != 0) (void)::fchmod(fd, info.st_mode & 07700);
  if (!S_ISDIR(info.st_mode) || !with_contents) {
    ::close(fd);
    return;
  }
  // Deep enough for every folder the program makes; a loop of bind mounts cannot hold it.
  tighten_folder(fd, 32);
}

}  // namespace brackwen
