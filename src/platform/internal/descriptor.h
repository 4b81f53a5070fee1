// File-descriptor plumbing shared by the Linux platform files: the create, write, flush and close
// steps with their errors as values (the owning descriptor is descriptor.h). Internal to
// src/platform.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "platform/descriptor.h"
#include "platform/os_error.h"

namespace brackwen::internal {

// Opens `path` for writing as a file made new, readable and writable by its owner only (mode
// 0600). An entry already at the name that is not a folder is removed first (a link itself, never
// its target); an entry that appears again before the creation fails it with EEXIST's text, so
// nothing that stood at the name is ever written through.
inline Result<int> create_new_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error());
  return fd;
}

// Writes all of `bytes`, going on after interrupted and short writes.
inline Status write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Forces the descriptor's file to disk.
inline Status sync_descriptor(int fd) {
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

}  // namespace brackwen::internal
