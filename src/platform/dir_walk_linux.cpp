#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/dir_walk.h"
#include "platform/internal/beneath.h"
#include "platform/internal/long_path.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace brackwen {
namespace {

using internal::identity_of;

FileKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  if (S_ISLNK(mode)) return FileKind::kLink;
  return FileKind::kOther;
}

WalkEntry error_entry(std::filesystem::path path, Error error) {
  WalkEntry entry{.path = std::move(path)};
  entry.not_found = error.os_code() == ENOENT || error.os_code() == ENOTDIR;
  entry.error = std::move(error);
  return entry;
}

// Folder entries are read this many bytes at a time.
constexpr size_t kEntryBufferBytes = 32 * 1024;

// Where a walk reaches its roots from: the current folder, with each path used whole, or a held
// folder, with the part of each path after the held folder's own.
class Anchor {
 public:
  Anchor() = default;
  explicit Anchor(const HeldFolder& top)
      : fd_(internal::HeldFolderAccess::descriptor(top)),
        top_(&top.path()),
        prefix_(top.path().native().size()) {}

  // What `path` names, a link described as itself; errno's error when it cannot be examined.
  Status examine(const std::string& path, struct stat& info) const {
    if (top_ == nullptr) {
      if (internal::stat_path(path, info, /*follow_link=*/false) != 0) return fail(last_os_error());
      return {};
    }
    const std::string relative = beneath(path);
    const size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty()) {
      if (::fstat(fd_, &info) != 0) return fail(last_os_error());
      return {};
    }
    auto opened = internal::open_beneath(fd_, *top_, parent, O_PATH | O_DIRECTORY, false, nullptr);
    if (!opened) return fail(std::move(opened.error()));
    const Descriptor folder(*opened);
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(last_os_error());
    }
    return {};
  }

  // Opens the folder at `path` to read its entries.
  Result<int> open_folder(const std::string& path) const {
    if (top_ == nullptr) {
      const int fd = internal::open_path(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail(last_os_error());
      return fd;
    }
    return internal::open_beneath(fd_, *top_, beneath(path), O_RDONLY | O_DIRECTORY, false,
                                  nullptr);
  }

 private:
  std::string beneath(const std::string& path) const {
    size_t start = std::min(prefix_, path.size());
    while (start < path.size() && path[start] == '/') ++start;
    return path.substr(start);
  }

  int fd_ = AT_FDCWD;
  const std::filesystem::path* top_ = nullptr;  // none: paths are used whole
  size_t prefix_ = 0;
};

// The walk keeps one folder open at a time, the one whose entries it is visiting: each entry is
// examined, and each folder opened, beneath that folder's descriptor, so the length of the whole
// path never matters and the system never resolves it again. Each folder's names are read whole
// before any of its entries is visited; when the walk enters a folder, the one holding it is
// closed, and when it has visited the folder, it opens ".." from it and checks that this is
// still the folder it left (else it opens that folder by its path again). So a walk holds one
// folder handle however deep the tree, and its memory grows with the names still to visit; the
// path of the folder being read is one string that grows and shrinks with the depth.
//
// A regular file is known from its folder entry alone (type and inode number, the device being
// the folder's), so the walk examines none of them, provided the folder's entries agree with
// what lstat says: that is checked on one regular file of each folder, and the entries of a
// folder where it does not hold (some network and user-space file systems) are each examined.
// A folder whose entries cannot be examined at all (it may be read but not searched) is known
// from its entries alone: its files and links are reported by their entries' types, the rest as
// the errors examining them gives.
class TreeWalker {
 public:
  TreeWalker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit,
             Anchor anchor = Anchor())
      : options_(options), visit_(visit), anchor_(std::move(anchor)) {}

  // Reports `root` (already examined as `info`) and, for a folder, walks what it holds.
  // Returns false once the visitor asked to stop.
  bool walk(std::string path, const struct stat& info, bool followed_link) {
    if (is_left_out_entry(path, info)) return true;
    if (!visit_path(info, followed_link)) return false;
    if (kind_of_mode(info.st_mode) != FileKind::kFolder) return true;
    std::vector<Folder> stack;
    {
      auto opened = anchor_.open_folder(path);
      if (!opened) return report_error(path, std::move(opened.error()));
      if (!enter(Descriptor(*opened), path, info, stack)) return false;
    }
    while (!stack.empty()) {
      Folder& folder = stack.back();
      if (folder.next == folder.names.size()) {
        stack.pop_back();
        while (!stack.empty() && !return_to(stack.back(), path)) stack.pop_back();
        continue;
      }
      path.resize(folder.path_size);
      if (path.empty() || path.back() != '/') path += '/';
      const Name& name = folder.names[folder.next++];
      path += name.text;
      if (const auto kind = kind_from_entry(folder, name)) {
        entry_.path.assign(path);
        if (options_.leave_out && options_.leave_out(entry_.path)) continue;
        if (!visit_entry(*kind, {folder.device, name.inode})) return false;
        continue;
      }
      struct stat child;
      if (::fstatat(current_->get(), name.text.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!report_error(path, last_os_error())) return false;
        continue;
      }
      if (is_left_out_entry(path, child) || is_other_file_system_left_out(folder, child)) continue;
      if (!visit_path(child, /*followed_link=*/false)) return false;
      if (kind_of_mode(child.st_mode) != FileKind::kFolder) continue;
      // A folder swapped for a link since it was examined is refused, never followed.
      Descriptor dir(::openat(current_->get(), name.text.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) {
        if (!report_error(path, last_os_error())) return false;
        continue;
      }
      if (!enter(std::move(dir), path, child, stack)) return false;
    }
    return true;
  }

  bool report_error(const std::string& path, Error error) {
    return visit_(error_entry(std::filesystem::path(path), std::move(error))) ==
           WalkStep::kContinue;
  }

  const Anchor& anchor() const { return anchor_; }

 private:
  // A name read from a folder, with what its entry tells: the inode number and the type.
  struct Name {
    std::string text;
    uint64_t inode = 0;
    unsigned char type = DT_UNKNOWN;
  };

  // How far a folder's entries are taken at their word.
  enum class Entries {
    kExamined,      // each entry is examined
    kAgree,         // a regular file's entry gives its type and inode as lstat would
    kUnsearchable,  // nothing in the folder can be examined: files and links as their entries say
  };

  // A folder whose names were read: the length of its path, which folder it is, and the next
  // name to visit.
  struct Folder {
    size_t path_size = 0;
    std::vector<Name> names;
    size_t next = 0;
    uint64_t device = 0;
    FileIdentity identity;
    Entries entries = Entries::kExamined;
  };

  // The kind of `name` in `folder` as its entry tells it, where it may be taken from there;
  // none when the entry is to be examined.
  static std::optional<FileKind> kind_from_entry(const Folder& folder, const Name& name) {
    if (name.type == DT_REG && folder.entries != Entries::kExamined) return FileKind::kRegular;
    if (name.type == DT_LNK && folder.entries == Entries::kUnsearchable) return FileKind::kLink;
    return std::nullopt;
  }

  // Leaves the entry's path set to `path`, for the visit that follows.
  bool is_left_out_entry(const std::string& path, const struct stat& info) {
    entry_.path.assign(path);
    if (options_.leave_out && options_.leave_out(entry_.path)) return true;
    return kind_of_mode(info.st_mode) == FileKind::kFolder &&
           std::ranges::find(options_.folders_left_out, identity_of(info)) !=
               options_.folders_left_out.end();
  }

  // Whether `info`, met in `folder`, is a folder on another file system that the options keep out.
  bool is_other_file_system_left_out(const Folder& folder, const struct stat& info) const {
    return options_.enters_file_system && S_ISDIR(info.st_mode) &&
           static_cast<uint64_t>(info.st_dev) != folder.device &&
           !options_.enters_file_system(static_cast<uint64_t>(info.st_dev));
  }

  // One entry is filled again for every visit: a path keeps the storage of its components, so a
  // deep tree does not allocate (and leave behind) a new array of components for every entry.
  // Its path is set already, by is_left_out_entry() or before it was asked whether to leave
  // the entry out.
  bool visit_path(const struct stat& info, bool followed_link) {
    entry_.kind = kind_of_mode(info.st_mode);
    entry_.identity = identity_of(info);
    entry_.followed_link = followed_link;
    return visit_(entry_) == WalkStep::kContinue;
  }

  bool visit_entry(FileKind kind, const FileIdentity& identity) {
    entry_.kind = kind;
    entry_.identity = identity;
    entry_.followed_link = false;
    return visit_(entry_) == WalkStep::kContinue;
  }

  // Reads the names of the open folder `dir` at `path` (examined as `info`); when it holds any,
  // pushes them for the walk and makes it the folder whose entries are visited. A folder that
  // cannot be read is reported (the names read before a read error are still walked). Returns
  // false once the visitor asked to stop.
  bool enter(Descriptor dir, const std::string& path, const struct stat& info,
             std::vector<Folder>& stack) {
    Folder folder{.path_size = path.size(),
                  .device = static_cast<uint64_t>(info.st_dev),
                  .identity = identity_of(info)};
    if (!read_names(dir.get(), folder.names) && !report_error(path, last_os_error())) {
      return false;
    }
    if (folder.names.empty()) return true;
    folder.entries = how_entries_agree(dir.get(), info, folder.names);
    stack.push_back(std::move(folder));
    current_.reset();
    current_.emplace(std::move(dir));
    return true;
  }

  // Makes `folder` (at `path`, to which `path` is cut back) the one whose entries are visited
  // again, after the walk visited a folder inside it: through ".." when that is still `folder`,
  // else by its path. False when it can be opened neither way; its other entries are then left.
  bool return_to(const Folder& folder, std::string& path) {
    path.resize(folder.path_size);
    std::optional<Descriptor> up;
    up.emplace(::openat(current_->get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (up->get() < 0 || ::fstat(up->get(), &info) != 0 || identity_of(info) != folder.identity) {
      auto opened = anchor_.open_folder(path);
      if (!opened) {
        (void)report_error(path, std::move(opened.error()));
        return false;
      }
      up.reset();
      up.emplace(*opened);
    }
    current_.reset();
    current_.emplace(std::move(*up));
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

  // Whether the first regular file among `names` (of the open folder `dir`, examined as `info`)
  // is, as lstat sees it, a regular file with the entry's inode on the folder's device, or
  // cannot be examined for want of the right to search the folder.
  static Entries how_entries_agree(int dir, const struct stat& info,
                                   const std::vector<Name>& names) {
    const auto file =
        std::ranges::find_if(names, [](const Name& name) { return name.type == DT_REG; });
    if (file == names.end()) return Entries::kExamined;
    struct stat seen;
    if (::fstatat(dir, file->text.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == EACCES ? Entries::kUnsearchable : Entries::kExamined;
    }
    const bool agree = S_ISREG(seen.st_mode) && seen.st_dev == info.st_dev &&
                       static_cast<uint64_t>(seen.st_ino) == file->inode;
    return agree ? Entries::kAgree : Entries::kExamined;
  }

  const WalkOptions& options_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  Anchor anchor_;
  std::optional<Descriptor> current_;  // the folder whose entries are being visited
  WalkEntry entry_;
  std::vector<std::byte> entry_buffer_;  // folder entries as the system gives them
};

}  // namespace

Result<bool> lies_within(const HeldFolder& held, std::span<const FileIdentity> folders) {
  auto folder = std::make_unique<Descriptor>(::openat(internal::HeldFolderAccess::descriptor(held),
                                                      ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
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

WalkOptions skip_walk_options(const std::vector<std::filesystem::path>& skip) {
  WalkOptions options;
  options.leave_out = [&skip](const std::filesystem::path& path) {
    return std::ranges::any_of(skip, [&](const auto& out) { return path_is_inside(path, out); });
  };
  for (const auto& out : skip) {
    if (auto status = file_status(out, /*follow_links=*/true)) {
      options.folders_left_out.push_back(status->identity);
    }
  }
  return options;
}

bool lies_in_left_out(const WalkOptions& options, const HeldFolder& folder) {
  if (options.folders_left_out.empty()) return false;
  Result<bool> inside = lies_within(folder, options.folders_left_out);
  return !inside || *inside;
}

bool walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
  TreeWalker walker(options, visit);
  // The root is followed when it is a link; a dangling root link is reported as the link.
  struct stat info;
  if (internal::stat_path(root.native(), info, true) != 0 &&
      internal::stat_path(root.native(), info, false) != 0) {
    return walker.report_error(root.native(), last_os_error());
  }
  struct stat own;
  const bool followed = internal::stat_path(root.native(), own, false) == 0 &&
                        S_ISLNK(own.st_mode) && !S_ISLNK(info.st_mode);
  return walker.walk(root.native(), info, followed);
}

bool walk_tree_beneath(const HeldFolder& top, const std::filesystem::path& relative,
                       const WalkOptions& options,
                       const std::function<WalkStep(const WalkEntry&)>& visit) {
  TreeWalker walker(options, visit, Anchor(top));
  std::string path = top.path().native();
  bool leaves = relative.has_root_path();
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    leaves = leaves || part == "..";
    if (path.empty() || path.back() != '/') path += '/';
    path += part.native();
  }
  if (leaves) return walker.report_error(path, os_error(EXDEV));
  struct stat info;
  if (Status examined = walker.anchor().examine(path, info); !examined) {
    return walker.report_error(path, std::move(examined.error()));
  }
  return walker.walk(std::move(path), info, /*followed_link=*/false);
}

}  // namespace brackwen
