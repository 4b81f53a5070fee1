#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "platform/folder_notifier.h"
#include "platform/internal/beneath.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// What the watch asks of every folder: names created and renamed, and every change of an
// entry's contents, size, attributes, times or permissions. Removals are not asked for.
// A folder renamed away is asked for too, for a watched tree's root, whose parent is not watched.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Large enough that a burst of creations is drained in few reads.
constexpr size_t kReadBufferBytes = 256 * 1024;

std::optional<uint64_t> read_limit(const char* file) {
  std::ifstream limit(file);
  uint64_t value = 0;
  if (!(limit >> value)) return std::nullopt;
  return value;
}

// The limit a new watch ran into: the user's own namespace may allow fewer watches than the
// system-wide setting, and the smaller of the two is the one reached.
std::string watch_limit_text() {
  std::optional<uint64_t> limit;
  for (const char* file :
       {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
    if (auto value = read_limit(file)) limit = std::min(limit.value_or(*value), *value);
  }
  return fmt::format(
      "too many folders to watch: the system allows {} (raise fs.inotify.max_user_watches)",
      limit ? std::to_string(*limit) : std::string("no more"));
}

std::optional<FolderNotice> notice_from(const inotify_event& event) {
  FolderNotice notice;
  notice.watch = event.wd;
  notice.is_folder = (event.mask & IN_ISDIR) != 0;
  notice.cookie = event.cookie;
  if (event.len > 0) notice.name = std::string(event.name, ::strnlen(event.name, event.len));
  if (event.mask & IN_Q_OVERFLOW) {
    notice.kind = FolderNotice::Kind::kOverflow;
    notice.watch = -1;
  } else if (event.mask & IN_IGNORED) {
    notice.kind = FolderNotice::Kind::kWatchGone;
  } else if (event.mask & IN_CREATE) {
    notice.kind = FolderNotice::Kind::kCreated;
  } else if (event.mask & IN_MOVED_FROM) {
    notice.kind = FolderNotice::Kind::kMovedOut;
  } else if (event.mask & IN_MOVED_TO) {
    notice.kind = FolderNotice::Kind::kMovedIn;
  } else if (event.mask & IN_MOVE_SELF) {
    notice.kind = FolderNotice::Kind::kMovedAway;
  } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
    notice.kind = FolderNotice::Kind::kChanged;
  } else {
    return std::nullopt;  // IN_DELETE_SELF, IN_UNMOUNT: the IN_IGNORED that follows says it
  }
  return notice;
}

}  // namespace

Result<FolderNotifier> FolderNotifier::create() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(last_os_error().wrap("starting the folder-change notifier"));
  return FolderNotifier(fd);
}

Result<int> FolderNotifier::add(const HeldFolder& folder, bool follow_link) {
  // The held folder's own entry in /proc names the very folder held, wherever it lies now and
  // whatever its path leads to.
  const std::string held =
      "/proc/self/fd/" + std::to_string(internal::HeldFolderAccess::descriptor(folder));
  int watch = ::inotify_add_watch(fd_.get(), held.c_str(), kWatchMask);
  if (watch < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    const uint32_t mask = kWatchMask | (follow_link ? 0u : static_cast<uint32_t>(IN_DONT_FOLLOW));
    watch = ::inotify_add_watch(fd_.get(), folder.path().c_str(), mask);
  }
  if (watch >= 0) return watch;
  if (errno == ENOSPC) return fail(Error(watch_limit_text(), ENOSPC));
  return fail(last_os_error().wrap(fmt::format("watching {}", folder.path().string())));
}

bool is_watch_limit_error(const Error& error) { return error.os_code() == ENOSPC; }

void FolderNotifier::remove(int watch) { (void)::inotify_rm_watch(fd_.get(), watch); }

Result<std::vector<FolderNotice>> FolderNotifier::wait(std::chrono::milliseconds timeout) {
  std::vector<FolderNotice> notices;
  pollfd waiting{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return notices;
    return fail(last_os_error());
  }
  if (ready == 0) return notices;
  alignas(inotify_event) static thread_local std::array<char, kReadBufferBytes> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return notices;
      return fail(last_os_error());
    }
    for (ssize_t at = 0; at < got;) {
      // The kernel writes whole, aligned records: the fixed part, then `len` bytes of name.
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if (auto notice = notice_from(*event)) notices.push_back(std::move(*notice));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace brackwen
