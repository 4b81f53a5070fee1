// Opening a regular file by its path, and reading it through its descriptor: in order, at given
// offsets, or to its end.
//
// open_file() is the one way the program opens a regular file by path to read it in pieces, map,
// lock or copy it (files.h reads small files whole by itself); what it does with a link, and where
// it resolves the path from, is its OpenPolicy. Every policy opens without blocking and refuses
// anything but a regular file, so a FIFO or a device named like a data file cannot stall the
// reader, and every reader starts with the status its file had when it was opened. A memory mapping
// is made from an opened file (mapped_file.h), and so are a lock (file_lock.h) and a copy by the
// kernel (files.h).
//
// Which caller uses which policy, and why:
//
//   caller                                  policy              why
//   the program's own files (signature      kFollowLinks        the program's and the user's
//   files, indexes and their caches,                            settings name these files; a
//   saved rules, the database inventory,                        link there is the user's choice
//   lock files, the source of a copy), a
//   file named on the command line
//   a file a walk listed (the scan of a     kNoLinkAtLastStep   the walk saw a regular file: a
//   folder)                                 + expected          link put there since, or another
//                                                               object, is not what was listed
//                                                               (a root given as a link is
//                                                               opened with kFollowLinks +
//                                                               expected, as the walk followed it)
//   the vault's own files (copies,          kNoLinkAtLastStep   the vault writes them itself;
//   records)                                                    a link there was planted
//   a file found in a watched folder, a     kBeneathHeldFolder  the folder may be changed under
//   file moved into the vault, the                              the program by others: no link
//   vault's tidying                                             anywhere on the way, nothing
//                                                               outside the held folder
//
// Errors are the system's own (os_error.h) with no message added; callers name the step and the
// file. The refusals are: ELOOP's text for a link the policy refuses, EISDIR's for a folder,
// EINVAL's for anything else that is not a regular file, ESTALE's for a file other than the one
// expected, and EXDEV's for a path beneath a held folder that climbs out of it. The three that
// open_file() makes itself after the open (EISDIR, EINVAL and ESTALE) are of kind
// ErrorKind::kNotTheFileAsked: the system gives the same numbers for failures of its own (a
// stale network file, a name a file system cannot open), which are not of that kind. Options
// that do not fit the policy (a held folder missing or given to a path policy) give EINVAL's
// text.
//
// open_file() is thread-safe; FileReader is move-only and thread-compatible (its const reads
// may run on several threads at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/descriptor.h"
#include "platform/file_status.h"
#include "platform/held_folder.h"

namespace brackwen {

// Which links open_file() follows, and where it resolves the path from.
enum class OpenPolicy {
  // As the system resolves a path: every link followed.
  kFollowLinks,
  // A link at the last component refused; links in the folders above it followed.
  kNoLinkAtLastStep,
  // The path relative to a held folder, reached as held_folder.h reaches paths: no link at any
  // component, nothing outside the folder.
  kBeneathHeldFolder,
};

// What open_file() checks besides the policy.
struct OpenOptions {
  // The folder the path is relative to. REQUIRED with kBeneathHeldFolder, and only with it;
  // borrowed for the call.
  const HeldFolder* beneath = nullptr;
  // When set, the file opened must be this object (device and inode), else the open fails with
  // ESTALE's text. A file mounted over another (whose folder entry names the file below the
  // mount) is taken when the path names it now (with the two path policies). Unset: any
  // regular file.
  std::optional<FileIdentity> expected;
  // With kBeneathHeldFolder: set to the path of a link on the way that refused the path (see
  // held_folder.h); left alone for a link at the last component. Borrowed for the call.
  std::filesystem::path* link = nullptr;
};

class FileReader;

namespace internal {
struct FileReaderAccess;
}  // namespace internal

// Opens the regular file at `path` for reading as `policy` says, with the refusals above.
Result<FileReader> open_file(const std::filesystem::path& path, OpenPolicy policy,
                             const OpenOptions& options = {});

class FileReader {
 public:
  // The file's status when it was opened (its kind is always kRegular).
  const FileStatus& status() const { return opened_; }

  // Reads up to `into.size()` bytes; returns how many were read, 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> into);

  // Reads until `into` is full or the file ends; returns how many bytes were read.
  Result<std::size_t> read_full(std::span<std::byte> into);

  // Reads from `offset` on until `into` is full or the file ends, leaving the position that
  // read() continues from unchanged; returns how many bytes were read.
  Result<std::size_t> read_full_at(uint64_t offset, std::span<std::byte> into) const;

  // Reads from the position read() continues from to the end of the file, however far the file
  // has grown since it was opened.
  Result<std::string> read_to_end();

  // Whether the file's size, modification or change time differ from those it had when it was
  // opened (so that bytes read at different moments may not belong to one state of the file).
  Result<bool> changed_since_open() const;

 private:
  friend struct internal::FileReaderAccess;
  friend Result<FileReader> open_file(const std::filesystem::path& path, OpenPolicy policy,
                                      const OpenOptions& options);
  FileReader(int fd, const FileStatus& opened) : fd_(fd), opened_(opened) {}

  Descriptor fd_;
  FileStatus opened_;
};

}  // namespace brackwen
