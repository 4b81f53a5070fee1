#include "support/local_listener.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brackwen::testing {

int bind_local_listener(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_as_nobody(const std::filesystem::path& path) {
  if (::geteuid() != 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int outcome[2];
  if (::pipe(outcome) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    int error = -1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    }
    (void)!::write(outcome[1], &error, sizeof error);
    ::_exit(0);
  }
  ::close(outcome[1]);
  int error = -1;
  if (child < 0 || ::read(outcome[0], &error, sizeof error) != sizeof error) error = -1;
  ::close(outcome[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return error;
}

ForeignLocalListener::ForeignLocalListener() {
  if (::geteuid() != 0) return;
  // A folder the other user may write to, so that it can make its socket there.
  if (::chmod(dir_.path().c_str(), 0777) != 0) return;
  const std::filesystem::path socket = dir_ / "foreign.sock";
  int ready[2];
  if (::pipe(ready) != 0) return;
  child_ = ::fork();
  if (child_ == 0) {
    // Only system calls here: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const char made = bind_local_listener(socket) >= 0 ? 1 : 0;
    (void)!::write(ready[1], &made, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char made = 0;
  if (child_ > 0 && ::read(ready[0], &made, 1) == 1 && made == 1) socket_ = socket;
  ::close(ready[0]);
}

ForeignLocalListener::~ForeignLocalListener() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
}

}  // namespace brackwen::testing
