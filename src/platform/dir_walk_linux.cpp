#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/dir_walk.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

WalkEntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntryKind::kFile;
  if (S_ISDIR(mode)) return WalkEntryKind::kFolder;
  if (S_ISLNK(mode)) return WalkEntryKind::kLink;
  return WalkEntryKind::kOther;
}

WalkEntry error_entry(std::filesystem::path path, int code) {
  WalkEntry entry{.path = std::move(path), .kind = WalkEntryKind::kError};
  entry.error = os_error(code);
  entry.not_found = code == ENOENT || code == ENOTDIR;
  return entry;
}

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class TreeWalker {
 public:
  TreeWalker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  // Reports `path` (already examined as `info`) and, for a folder, walks what it holds.
  // Returns false once the visitor asked to stop.
  bool visit_path(const std::filesystem::path& path, const struct stat& info, bool followed_link) {
    if (is_left_out(path)) return true;
    const WalkEntryKind kind = kind_of_mode(info.st_mode);
    if (kind == WalkEntryKind::kFolder && is_left_out_folder(info)) return true;
    const WalkEntry entry{.path = path,
                          .kind = kind,
                          .identity = identity_of(info),
                          .size = static_cast<uint64_t>(info.st_size),
                          .followed_link = followed_link};
    if (visit_(entry) == WalkStep::kStop) return false;
    if (kind != WalkEntryKind::kFolder) return true;
    return walk_folder(path);
  }

  bool report_error(std::filesystem::path path, int code) {
    return visit_(error_entry(std::move(path), code)) == WalkStep::kContinue;
  }

 private:
  bool is_left_out(const std::filesystem::path& path) const {
    return options_.leave_out && options_.leave_out(path);
  }

  bool is_left_out_folder(const struct stat& info) const {
    return std::ranges::find(options_.folders_left_out, identity_of(info)) !=
           options_.folders_left_out.end();
  }

  bool walk_folder(const std::filesystem::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return report_error(folder, errno);
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return report_error(folder, errno);
        return true;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path child = folder / name;
      struct stat info;
      if (::lstat(child.c_str(), &info) != 0) {
        if (!report_error(std::move(child), errno)) return false;
        continue;
      }
      if (!visit_path(child, info, /*followed_link=*/false)) return false;
    }
  }

  const WalkOptions& options_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
};

}  // namespace

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail(last_os_error());
  return identity_of(info);
}

bool walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
  TreeWalker walker(options, visit);
  // The root is followed when it is a link; a dangling root link is reported as the link.
  struct stat info;
  if (::stat(root.c_str(), &info) != 0 && ::lstat(root.c_str(), &info) != 0) {
    return walker.report_error(root, errno);
  }
  struct stat own;
  const bool followed =
      ::lstat(root.c_str(), &own) == 0 && S_ISLNK(own.st_mode) && !S_ISLNK(info.st_mode);
  return walker.visit_path(root, info, followed);
}

}  // namespace brackwen
