// Single-file operations for code that must know which file it touched: reads that report the
// identity of the file read, creation that never replaces or follows anything, removal, and
// folders private to the user. Opening and removal beneath a folder, following no link on the
// way, are held_folder.h.
//
// Errors are the system's own (os_error.h) with no message added; callers name the step and the
// file. All functions are thread-safe (they share no state); ExclusiveFile is move-only and
// thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file_identity.h"

namespace brackwen {

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// Which file a path named at one moment (device and inode) with its type and size: equal stamps
// mean the same file with the same size.
struct FileStamp {
  FileType type = FileType::kOther;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;  // the permission bits (07777); no part of which file it is

  FileIdentity identity() const { return {device, inode}; }

  bool operator==(const FileStamp& other) const {
    return type == other.type && device == other.device && inode == other.inode &&
           size == other.size;
  }
};

// The stamp of what `path` names, a link described as itself (not followed).
Result<FileStamp> link_stamp(const std::filesystem::path& path);

struct StampedContents {
  std::string bytes;
  FileStamp stamp;  // of the file the bytes came from, as it was when opened
};

// The whole contents of the regular file at `path` with its stamp. A link at the last
// component is not followed (ELOOP's text), and anything but a regular file is refused
// (EINVAL's text, EISDIR's for a folder); opening never blocks.
Result<StampedContents> read_stamped_file(const std::filesystem::path& path);

// A regular file held open for reading in pieces, with the stamp it had when it was opened, so
// that a file of any size is read without holding it whole. Move-only, thread-compatible.
class StampedFile {
 public:
  // Opens the regular file at `path` as read_stamped_file() does, with the same refusals.
  static Result<StampedFile> open(const std::filesystem::path& path);

  StampedFile(StampedFile&& other) noexcept;
  StampedFile& operator=(StampedFile&& other) noexcept;
  StampedFile(const StampedFile&) = delete;
  StampedFile& operator=(const StampedFile&) = delete;
  ~StampedFile();

  // The opened file's stamp, as it was when it was opened.
  const FileStamp& stamp() const { return stamp_; }

  // Reads from `offset` until `into` is full or the file ends; returns how many bytes were read.
  Result<std::size_t> read_at(uint64_t offset, std::span<char> into) const;

 private:
  friend class HeldFolder;
  // Takes `fd` over, refusing anything but a regular file.
  static Result<StampedFile> adopt(int fd);
  StampedFile(int fd, FileStamp stamp) : fd_(fd), stamp_(stamp) {}

  int fd_ = -1;
  FileStamp stamp_;
};

// A file this process created and nobody else had: creation fails when anything, a dangling
// link included, exists at the path (EEXIST's text).
class ExclusiveFile {
 public:
  // Creates the file with the permission bits `mode` (before the umask).
  static Result<ExclusiveFile> create(const std::filesystem::path& path, unsigned mode);

  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;
  // Closes quietly when close() was not called; the file stays.
  ~ExclusiveFile();

  // Writes all of `bytes`.
  Status write(std::span<const char> bytes);

  // Forces the contents to disk.
  Status sync();

  // Closes the file, reporting an error that the close itself reveals.
  Status close();

 private:
  friend class HeldFolder;
  explicit ExclusiveFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Removes the file (or link) at `path`; a folder is refused.
Status remove_file(const std::filesystem::path& path);

// Creates the folder `path` and every missing parent with the default permissions, as
// `mkdir -p` does; a folder already there (links followed) is no failure. Fails with the
// system's error of making the first folder that could not be made: EEXIST's text when
// something other than a folder stands at one of the paths, ENOTDIR's when a file stands in
// the way above it.
Status create_folders(const std::filesystem::path& path);

// Creates `path` readable, writable and searchable by its owner only, after creating its missing
// parents with the default permissions. An existing folder is left as it is and is no failure;
// anything else already there fails.
Status create_private_folder(const std::filesystem::path& path);

}  // namespace brackwen
