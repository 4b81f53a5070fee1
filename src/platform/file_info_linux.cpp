#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_info.h"
#include "platform/os_error.h"

namespace brackwen {

namespace {

FileInfo describe(const struct stat& info) {
  FileInfo result;
  if (S_ISREG(info.st_mode)) {
    result.kind = FileKind::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    result.kind = FileKind::kDirectory;
  } else if (S_ISLNK(info.st_mode)) {
    result.kind = FileKind::kSymlink;
  }
  result.size = static_cast<uint64_t>(info.st_size);
  if (info.st_mtim.tv_sec >= 0) {
    result.mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return result;
}

}  // namespace

Result<FileInfo> file_info(const std::filesystem::path& path, bool follow_links) {
  struct stat info;
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return fail(last_os_error());
  return describe(info);
}

Result<std::optional<FileInfo>> file_info_if_present(const std::filesystem::path& path,
                                                      bool follow_links) {
  struct stat info;
  const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::optional<FileInfo>();
    return fail(last_os_error());
  }
  return std::optional<FileInfo>(describe(info));
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(last_os_error());
  }
  return {};
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace brackwen
