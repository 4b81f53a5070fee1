// A folder held open, and the paths beneath it reached without following any link on the way.
//
// A path is a name, not a promise: between the moment a file was seen and the moment it is
// acted on, any folder on its way can be moved away or replaced by a link. A HeldFolder is the
// folder itself, held by its descriptor: it stays that folder wherever it is moved and whatever
// is put at its path afterwards. Every path beneath it is resolved from it, one folder at a time,
// and refused when one of its components is a link or a ".." would lead out of it, so that
// nothing reached beneath a held folder lies anywhere but inside it. Every step that acts on a
// file a walk, a scan or a record named (the watch, moves into the vault, restores) goes through
// here; a file beneath a held folder is opened for reading by open_file() with
// OpenPolicy::kBeneathHeldFolder (file_reader.h).
//
// Paths beneath a folder are given relative to it ("a/b/c"; empty and "." components are
// skipped); path_below() turns a path at or below a folder's path into that form. When a link
// on the way refuses a path, and `link` is given, `link` is set to that link's path (the held
// folder's path joined with the components up to and including it), so that a message can name
// it; a link at the last component sets it only where that is said.
//
// Errors are the system's own (os_error.h) with no message added: ELOOP's text for a link on
// the way, EXDEV's for a path that climbs out with "..". HeldFolder is move-only; a held folder
// may be used from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/descriptor.h"
#include "platform/file_status.h"
#include "platform/file_writer.h"

namespace brackwen {

namespace internal {
struct HeldFolderAccess;
}  // namespace internal

// A folder on the way to a place that the user cannot trust: someone else may change what lies
// in it, so a file put there could be read or replaced by them.
struct UntrustedFolder {
  std::filesystem::path path;
  uint32_t owner = 0;             // its owner's user id
  bool others_may_write = false;  // else: its owner is not the owner of the folder above it
};

class HeldFolder {
 public:
  // Opens the folder at `path`, links in it followed as usual: a folder given through a link
  // is the folder it leads to. Fails with the system's error (ENOTDIR's for a file).
  static Result<HeldFolder> open(const std::filesystem::path& path);

  // Opens the folder at `path` following no link in any of its components, from the file
  // system's root for an absolute path and from the current folder otherwise. With
  // `create_missing`, each folder missing on the way is made, searchable by its owner only; one
  // that exists is no failure.
  static Result<HeldFolder> open_without_links(const std::filesystem::path& path,
                                               bool create_missing,
                                               std::filesystem::path* link = nullptr);

  // As open_without_links, and only through folders the user can trust: every folder on the
  // way (the first and `path` itself included) that another user may write to must be sticky
  // and belong to the administrator or to this process's user, and no step may lead from a
  // folder of one owner into a folder of another, unless from one of the administrator's (the
  // rule that lets a file be kept safely in /tmp but not in a folder someone else made there).
  // Folders made on the way are this user's, searchable by no one else. A folder that breaks
  // the rule fails the call with EPERM's text and is described in `untrusted` when given.
  static Result<HeldFolder> open_trusted(const std::filesystem::path& path, bool create_missing,
                                         std::filesystem::path* link, UntrustedFolder* untrusted);

  // The path the folder was opened by; the paths of what lies beneath it are formed from it.
  const std::filesystem::path& path() const { return path_; }

  // The folder's identity, which no rename or link changes.
  const FileIdentity& identity() const { return identity_; }

  // Where the folder lies now: its canonical absolute path, checked to name this very folder.
  // Fails with the system's error, ESTALE's text when no path names it any more.
  Result<std::filesystem::path> location() const;

  // The folder `relative` beneath this one (this folder itself when `relative` is empty), made
  // with each missing folder on the way when `create_missing`.
  Result<HeldFolder> folder(const std::filesystem::path& relative, bool create_missing = false,
                            std::filesystem::path* link = nullptr) const;

  // The status of what `relative` names, a link at its last component described as itself.
  Result<FileStatus> status(const std::filesystem::path& relative,
                            std::filesystem::path* link = nullptr) const;

  // Removes the file `relative` only while that entry is still the object `expected`
  // (ESTALE's text otherwise). The entry is examined and removed through its folder held open,
  // so a folder swapped for a link meanwhile cannot redirect the removal.
  Status remove_file(const std::filesystem::path& relative, const FileIdentity& expected,
                     std::filesystem::path* link = nullptr) const;

  // Creates the file `name` directly in this folder with the permission bits `mode` (before the
  // umask), for writing: a file this process created and nobody else had. It fails when
  // anything, a dangling link included, is there (EEXIST's text).
  Result<FileWriter> create_file(const std::string& name, unsigned mode) const;

  // Forces the folder's entries to disk.
  Status sync() const;

 private:
  friend struct internal::HeldFolderAccess;
  HeldFolder(int fd, std::filesystem::path path, FileIdentity identity)
      : fd_(fd), path_(std::move(path)), identity_(identity) {}

  Descriptor fd_;
  std::filesystem::path path_;
  FileIdentity identity_;
};

// `path` relative to `top`: the components of `path` after those of `top`, compared one by one
// with empty and "." components skipped. None when `path` is neither `top` nor below it, or when
// what follows climbs with "..". Touches no file.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& top,
                                                const std::filesystem::path& path);

}  // namespace brackwen
