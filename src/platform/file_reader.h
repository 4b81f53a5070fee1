// Reading of one regular file through its descriptor: in order, or at given offsets.
//
// Opening never blocks: the file is opened non-blocking and refused unless it is a regular file,
// so a FIFO or a device named like a data file cannot stall the reader. Errors are the system's
// own (os_error.h) with no message added; callers name the step and the file.
//
// FileReader is move-only and thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/file_identity.h"
#include "platform/held_folder.h"

struct stat;

namespace brackwen {

class FileReader {
 public:
  // Opens the regular file at `path` (links followed). A file that is not regular fails with
  // the system's text for EINVAL.
  static Result<FileReader> open(const std::filesystem::path& path);

  // Opens the file a walk listed at `path` as `expected`, without following a link unless
  // `follow_link` (a walk root that is a link). None when the path no longer names that regular
  // file: it is a link now, another object, or not a regular file. A file mounted over the
  // listed one (whose folder entry names the file below the mount) is taken when the path names
  // it now. Other failures (the file is gone, access denied) are the system's error.
  static Result<std::optional<FileReader>> open_listed(const std::filesystem::path& path,
                                                       const FileIdentity& expected,
                                                       bool follow_link);

  // Opens the regular file `relative` beneath the held folder `folder`, following no link at
  // all on the way (see held_folder.h). None when a link, or anything but a regular file, is
  // met: the path does not name a regular file reached without a link. Other failures (the file
  // is gone, access denied) are the system's error.
  static Result<std::optional<FileReader>> open_beneath(const HeldFolder& folder,
                                                        const std::filesystem::path& relative);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to `into.size()` bytes; returns how many were read, 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> into);

  // Reads until `into` is full or the file ends; returns how many bytes were read.
  Result<std::size_t> read_full(std::span<std::byte> into);

  // Reads from `offset` on until `into` is full or the file ends, leaving the position that
  // read() continues from unchanged; returns how many bytes were read.
  Result<std::size_t> read_full_at(uint64_t offset, std::span<std::byte> into) const;

  // Whether the file's size, modification or change time differ from those it had when it was
  // opened (so that bytes read at different moments may not belong to one state of the file).
  Result<bool> changed_since_open() const;

  // The file's size when it was opened.
  uint64_t size() const { return size_; }

  // Which file was opened.
  const FileIdentity& identity() const { return identity_; }

 private:
  struct Stamp {
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const struct stat& info);
  FileReader(int fd, Stamp stamp, FileIdentity identity)
      : fd_(fd), size_(stamp.size), opened_(stamp), identity_(identity) {}

  int fd_ = -1;
  uint64_t size_ = 0;
  Stamp opened_;
  FileIdentity identity_;
};

}  // namespace brackwen
