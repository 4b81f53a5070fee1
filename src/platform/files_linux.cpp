#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself (which can carry a write error).
  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(last_os_error());
    return {};
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status write_new_contents(const std::filesystem::path& path, std::string_view contents,
                          bool sync) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(last_os_error());
  if (auto written = write_all(file.get(), contents); !written) return written;
  if (sync && ::fsync(file.get()) != 0) return fail(last_os_error());
  return file.close();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return fail(last_os_error());
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  std::string contents;
  if (S_ISREG(info.st_mode)) contents.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  return contents;
}

Status write_file(const std::filesystem::path& path, std::string_view contents) {
  return write_new_contents(path, contents, /*sync=*/false);
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view contents) {
  Status written = write_new_contents(temporary, contents, /*sync=*/true);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(last_os_error());
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Make the rename itself durable; a failure here leaves the new file in place, so ignore it.
  (void)sync_path(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  return {};
}

Status sync_path(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(last_os_error());
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace brackwen
