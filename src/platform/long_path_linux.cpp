#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/internal/long_path.h"

namespace brackwen::internal {
namespace {

int openat_piece(int at, const char* piece, int flags, const void*) {
  return ::openat(at, piece, flags);
}

// Where the piece of `path` that starts at `start` ends: at the last separator that keeps it
// shorter than PATH_MAX, or at the end of `path` when the rest is that short.
std::size_t piece_end(const std::string& path, std::size_t start) {
  constexpr std::size_t kLongest = PATH_MAX - 1;
  if (path.size() - start <= kLongest) return path.size();
  // A name is never longer than NAME_MAX, so a separator lies within reach past the start.
  const std::size_t slash = path.rfind('/', start + kLongest);
  return slash == std::string::npos || slash <= start ? start + kLongest : slash;
}

}  // namespace

int open_path(int dir, const std::string& path, int flags, OpenPiece open_piece,
              const void* context) {
  if (path.size() < PATH_MAX) return open_piece(dir, path.c_str(), flags, context);
  int at = dir;
  int held = -1;  // the folder the last piece opened, closed once the next one is open
  for (std::size_t start = 0;;) {
    const std::size_t end = piece_end(path, start);
    const std::string piece = path.substr(start, end - start);
    start = end;
    while (start < path.size() && path[start] == '/') ++start;
    const bool last = start == path.size();
    const int fd =
        open_piece(at, piece.c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC, context);
    const int code = errno;
    if (held >= 0) ::close(held);
    if (fd < 0 || last) {
      errno = code;
      return fd;
    }
    held = fd;
    at = fd;
  }
}

int open_path(int dir, const std::string& path, int flags) {
  return open_path(dir, path, flags, openat_piece);
}

int stat_path(const std::string& path, struct stat& info, bool follow_link) {
  if (path.size() < PATH_MAX) {
    return follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  }
  std::size_t name_end = path.size();
  while (name_end > 1 && path[name_end - 1] == '/') --name_end;
  const std::size_t slash = path.rfind('/', name_end - 1);
  const std::string name = path.substr(slash + 1, name_end - slash - 1);
  const int parent =
      open_path(AT_FDCWD, path.substr(0, slash + 1), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return -1;
  const int rc = ::fstatat(parent, name.c_str(), &info, follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
  const int code = errno;
  ::close(parent);
  errno = code;
  return rc;
}

}  // namespace brackwen::internal
