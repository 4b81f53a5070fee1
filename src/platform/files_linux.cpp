#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

using internal::Descriptor;

Status write_new_contents(const std::filesystem::path& path, std::string_view contents,
                          bool sync) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(last_os_error());
  if (auto written = internal::write_all(file.get(), std::as_bytes(std::span(contents)));
      !written) {
    return written;
  }
  if (sync) {
    if (auto synced = internal::sync_descriptor(file.get()); !synced) return synced;
  }
  return file.close();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  struct stat info;
  auto opened = internal::open_for_reading(path, info);
  if (!opened) return fail(opened.error());
  Descriptor file(*opened);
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
