#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/limits.h"
#include "platform/descriptor.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/internal/descriptor.h"
#include "platform/internal/file_reader_access.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

// Reads the file at `path` to its end; more than `max_bytes` fails with EFBIG's text. Unlike
// open_file(), it reads what any file but a folder holds; the open and the reads never block (a
// FIFO with nothing to read yet fails with EAGAIN's text).
Result<std::string> read_whole(const std::filesystem::path& path, uint64_t max_bytes) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return fail(last_os_error());
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(last_os_error());
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  const auto size = static_cast<uint64_t>(info.st_size);
  if (S_ISREG(info.st_mode) && size > max_bytes) return fail(os_error(EFBIG));
  std::string contents;
  if (S_ISREG(info.st_mode)) contents.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
    if (contents.size() > max_bytes) return fail(os_error(EFBIG));
  }
  return contents;
}

// Copies the rest of `from` into `to`: by the kernel where it can, else through a buffer.
Status copy_contents(int from, int to) {
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return fail(last_os_error());
    }
    break;  // the file systems cannot copy between themselves; nothing was copied by this call
  }
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) return {};
    if (auto written =
            internal::write_all(to, std::span(buffer).first(static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
}

// Forces the new file `file` at `temporary` to disk, closes it and renames it over `path`; the
// temporary file is removed when any step fails.
Status rename_into_place(Descriptor& file, const std::filesystem::path& temporary,
                         const std::filesystem::path& path) {
  Status done = internal::sync_descriptor(file.get());
  if (done) done = file.close();
  if (done && ::rename(temporary.c_str(), path.c_str()) != 0) done = fail(last_os_error());
  if (!done) {
    ::unlink(temporary.c_str());
    return done;
  }
  // Make the rename itself durable; a failure here leaves the new file in place, so ignore it.
  ignore_error(
      sync_path(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()),
      "the new file is in place either way");
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_whole(path, std::numeric_limits<uint64_t>::max());
}

Result<std::string> read_data_file(const std::filesystem::path& path, uint64_t max_bytes) {
  return read_whole(path, max_bytes);
}

bool is_over_data_file_limit(const Error& error) { return error.os_code() == EFBIG; }

Status write_file(const std::filesystem::path& path, std::string_view contents) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(last_os_error());
  if (auto written = internal::write_all(file.get(), std::as_bytes(std::span(contents)));
      !written) {
    return written;
  }
  return file.close();
}

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view contents) {
  auto created = internal::create_new_file(temporary);
  if (!created) return fail(created.error());
  Descriptor file(*created);
  if (auto written = internal::write_all(file.get(), std::as_bytes(std::span(contents)));
      !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  return rename_into_place(file, temporary, path);
}

Status replace_file_with_copy(const std::filesystem::path& path,
                              const std::filesystem::path& temporary,
                              const std::filesystem::path& source) {
  auto from = open_file(source, OpenPolicy::kFollowLinks);
  if (!from) return fail(from.error());
  auto created = internal::create_new_file(temporary);
  if (!created) return fail(created.error());
  Descriptor file(*created);
  if (auto copied = copy_contents(internal::FileReaderAccess::descriptor(*from), file.get());
      !copied) {
    ::unlink(temporary.c_str());
    return copied;
  }
  return rename_into_place(file, temporary, path);
}

Status sync_path(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(last_os_error());
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  return {};
}

}  // namespace brackwen
