#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/internal/descriptor.h"
#include "platform/os_error.h"
#include "platform/paths.h"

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

// Folder entries are read this many bytes at a time.
constexpr size_t kEntryBufferBytes = 32 * 1024;

// The walk keeps one folder open at a time: each folder's names are read whole and the folder
// closed before any of its entries is examined, and the path of the folder being read is one
// string that grows and shrinks with the depth. So a walk holds one folder handle however deep
// the tree, and its memory grows with the names still to visit, not with depth times depth.
//
// A regular file is known from its folder entry alone (type and inode number, the device being
// the folder's), so the walk examines none of them, provided the folder's entries agree with
// what lstat says: that is checked on one regular file of each folder, and the entries of a
// folder where it does not hold (some network and user-space file systems) are each examined.
class TreeWalker {
 public:
  TreeWalker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit)
      : options_(options), visit_(visit) {}

  // Reports `root` (already examined as `info`) and, for a folder, walks what it holds.
  // Returns false once the visitor asked to stop.
  bool walk(const std::filesystem::path& root, const struct stat& info, bool followed_link) {
    std::string path = root.native();
    if (is_left_out_entry(path, info)) return true;
    if (!visit_path(path, info, followed_link)) return false;
    if (kind_of_mode(info.st_mode) != WalkEntryKind::kFolder) return true;
    std::vector<Folder> stack;
    if (!open_folder(path, info, stack)) return false;
    while (!stack.empty()) {
      Folder& folder = stack.back();
      if (folder.next == folder.names.size()) {
        path.resize(folder.path_size);
        stack.pop_back();
        continue;
      }
      path.resize(folder.path_size);
      if (path.empty() || path.back() != '/') path += '/';
      const Name& name = folder.names[folder.next++];
      path += name.text;
      if (name.type == DT_REG && folder.entry_device) {
        if (options_.leave_out && options_.leave_out(std::filesystem::path(path))) continue;
        if (!visit_file_entry(path, {*folder.entry_device, name.inode})) return false;
        continue;
      }
      struct stat child;
      if (::lstat(path.c_str(), &child) != 0) {
        if (!report_error(path, errno)) return false;
        continue;
      }
      if (is_left_out_entry(path, child)) continue;
      if (!visit_path(path, child, /*followed_link=*/false)) return false;
      if (kind_of_mode(child.st_mode) == WalkEntryKind::kFolder &&
          !open_folder(path, child, stack)) {
        return false;
      }
    }
    return true;
  }

  bool report_error(const std::string& path, int code) {
    return visit_(error_entry(std::filesystem::path(path), code)) == WalkStep::kContinue;
  }

 private:
  // A name read from a folder, with what its entry tells: the inode number and the type.
  struct Name {
    std::string text;
    uint64_t inode = 0;
    unsigned char type = DT_UNKNOWN;
  };

  // A folder whose names were read: the length of its path and the next name to visit.
  struct Folder {
    size_t path_size = 0;
    std::vector<Name> names;
    size_t next = 0;
    // The folder's device when its entries' inode numbers and types are those lstat gives;
    // none: each entry is examined.
    std::optional<uint64_t> entry_device;
  };

  bool is_left_out_entry(const std::string& path, const struct stat& info) const {
    if (options_.leave_out && options_.leave_out(std::filesystem::path(path))) return true;
    return kind_of_mode(info.st_mode) == WalkEntryKind::kFolder &&
           std::ranges::find(options_.folders_left_out, identity_of(info)) !=
               options_.folders_left_out.end();
  }

  // One entry is filled again for every visit: a path keeps the storage of its components, so a
  // deep tree does not allocate (and leave behind) a new array of components for every entry.
  bool visit_path(const std::string& path, const struct stat& info, bool followed_link) {
    entry_.path.assign(path);
    entry_.kind = kind_of_mode(info.st_mode);
    entry_.identity = identity_of(info);
    entry_.followed_link = followed_link;
    return visit_(entry_) == WalkStep::kContinue;
  }

  bool visit_file_entry(const std::string& path, const FileIdentity& identity) {
    entry_.path.assign(path);
    entry_.kind = WalkEntryKind::kFile;
    entry_.identity = identity;
    entry_.followed_link = false;
    return visit_(entry_) == WalkStep::kContinue;
  }

  // Reads the names of the folder at `path` (examined as `info`) and closes it again; pushes
  // them for the walk. A folder that cannot be opened or read is reported (the names read
  // before a read error are still walked). Returns false once the visitor asked to stop.
  bool open_folder(const std::string& path, const struct stat& info, std::vector<Folder>& stack) {
    Folder folder{.path_size = path.size()};
    {
      internal::Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return report_error(path, errno);
      if (!read_names(dir.get(), folder.names) && !report_error(path, errno)) return false;
    }
    if (folder.names.empty()) return true;
    if (entries_agree_with_lstat(path, info, folder.names))
      folder.entry_device = static_cast<uint64_t>(info.st_dev);
    stack.push_back(std::move(folder));
    return true;
  }

  // Appends the names of the open folder `dir` ("." and ".." left out); false with errno set
  // when reading failed.
  bool read_names(int dir, std::vector<Name>& names) {
    entry_buffer_.resize(kEntryBufferBytes);
    for (;;) {
      const ssize_t got = ::getdents64(dir, entry_buffer_.data(), entry_buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got == 0;
      for (ssize_t offset = 0; offset < got;) {
        const auto* item = reinterpret_cast<const dirent64*>(entry_buffer_.data() + offset);
        offset += item->d_reclen;
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        names.push_back({.text = std::string(name),
                         .inode = static_cast<uint64_t>(item->d_ino),
                         .type = item->d_type});
      }
    }
  }

  // True when the first regular file among `names` (of the folder at `path`, examined as
  // `info`) is, as lstat sees it, a regular file with the entry's inode on the folder's device.
  static bool entries_agree_with_lstat(const std::string& path, const struct stat& info,
                                       const std::vector<Name>& names) {
    const auto file =
        std::ranges::find_if(names, [](const Name& name) { return name.type == DT_REG; });
    if (file == names.end()) return false;
    std::string file_path = path;
    if (file_path.empty() || file_path.back() != '/') file_path += '/';
    file_path += file->text;
    struct stat seen;
    return ::lstat(file_path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) &&
           seen.st_dev == info.st_dev && static_cast<uint64_t>(seen.st_ino) == file->inode;
  }

  const WalkOptions& options_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  WalkEntry entry_;
  std::vector<std::byte> entry_buffer_;  // folder entries as the system gives them
};

}  // namespace

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail(last_os_error());
  return identity_of(info);
}

Result<bool> lies_within(const std::filesystem::path& path, std::span<const FileIdentity> folders) {
  using internal::Descriptor;
  // The resolved path names no link, so the folders above it are those the kernel reaches.
  Result<std::filesystem::path> resolved = canonical_path(path);
  if (!resolved) return fail(resolved.error());
  const std::filesystem::path& real = *resolved;
  struct stat info;
  if (::stat(real.c_str(), &info) != 0) return fail(last_os_error());
  auto folder = std::make_unique<Descriptor>(
      ::open(S_ISDIR(info.st_mode) ? real.c_str() : real.parent_path().c_str(),
             O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder->get() < 0 || ::fstat(folder->get(), &info) != 0) return fail(last_os_error());
  // Up through ".." one folder at a time, one handle open, until the root (its own parent).
  for (;;) {
    if (std::ranges::find(folders, identity_of(info)) != folders.end()) return true;
    auto parent = std::make_unique<Descriptor>(
        ::openat(folder->get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (parent->get() < 0 || ::fstat(parent->get(), &above) != 0) return fail(last_os_error());
    if (identity_of(above) == identity_of(info)) return false;
    folder = std::move(parent);
    info = above;
  }
}

bool walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
  TreeWalker walker(options, visit);
  // The root is followed when it is a link; a dangling root link is reported as the link.
  struct stat info;
  if (::stat(root.c_str(), &info) != 0 && ::lstat(root.c_str(), &info) != 0) {
    return walker.report_error(root.native(), errno);
  }
  struct stat own;
  const bool followed =
      ::lstat(root.c_str(), &own) == 0 && S_ISLNK(own.st_mode) && !S_ISLNK(info.st_mode);
  return walker.walk(root, info, followed);
}

}  // namespace brackwen
