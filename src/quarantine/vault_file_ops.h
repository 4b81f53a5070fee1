// The file operations through which the vault moves and restores files.
//
// Moving and restoring must leave either the original or a verified copy in place whatever
// fails, and some failures (a full disk, a read-only folder, a failed flush) cannot be made on
// demand. So the vault reaches the file system only through this interface; the program passes
// system_vault_file_ops(), and tests pass an implementation that fails chosen steps. Files that
// a scan found, and places a restore writes to, are reached beneath a held folder without
// following any link on the way (held_folder.h); the vault's own files by their paths.
//
// Errors are the system's own, with no message added. Implementations must be thread-safe: the
// scan job, the watch and commands move files at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_status.h"
#include "platform/held_folder.h"

namespace brackwen {

// A file that the vault is filling, which gets its name only once it is whole (pending_file.h):
// going without link_into_place() leaves nothing at its name.
class NewVaultFile {
 public:
  virtual ~NewVaultFile() = default;

  // Writes all of `bytes` after what was written before.
  virtual Status write(std::string_view bytes) = 0;

  // Forces the contents to disk and gives the file its name, never replacing anything there
  // (EEXIST's text); the caller then forces the folder's entries to disk.
  virtual Status link_into_place() = 0;
};

// A whole file the vault read, with its status when it was opened.
struct FileContents {
  std::string bytes;
  FileStatus status;
};

// A file that the vault reads in pieces, so that a file of any size is moved in little memory.
class VaultReadFile {
 public:
  virtual ~VaultReadFile() = default;

  // Which file was opened, with its size then.
  virtual const FileStatus& status() const = 0;

  // Reads from `offset` until `into` is full or the file ends; returns how many bytes were read.
  virtual Result<std::size_t> read_at(uint64_t offset, std::span<char> into) = 0;
};

class VaultFileOps {
 public:
  virtual ~VaultFileOps() = default;

  // What `relative` beneath `folder` names, a link at its end described as itself (see
  // HeldFolder::status, also for `link`).
  virtual Result<FileStatus> status_below(const HeldFolder& folder,
                                          const std::filesystem::path& relative,
                                          std::filesystem::path* link) const = 0;

  // The whole regular file at `path`, a link at the last component not followed.
  virtual Result<FileContents> read(const std::filesystem::path& path) const = 0;

  // The regular file at `path` opened for reading in pieces, a link at the last component not
  // followed.
  virtual Result<std::unique_ptr<VaultReadFile>> open(const std::filesystem::path& path) const = 0;

  // A new file to become `path`, with the permission bits `mode` exactly, written without a
  // name, else under the name `temporary` in the same folder.
  virtual Result<std::unique_ptr<NewVaultFile>> create(const std::filesystem::path& path,
                                                       unsigned mode,
                                                       const std::string& temporary) const = 0;

  // The regular file `relative` beneath `folder` opened for reading in pieces (see
  // open_file with OpenPolicy::kBeneathHeldFolder, also for `link`).
  virtual Result<std::unique_ptr<VaultReadFile>> open_below(const HeldFolder& folder,
                                                            const std::filesystem::path& relative,
                                                            std::filesystem::path* link) const = 0;

  // Removes the file at `path`.
  virtual Status remove(const std::filesystem::path& path) const = 0;

  // Removes the file `relative` beneath `folder` only while it is still the file `expected`
  // (see HeldFolder::remove_file).
  virtual Status remove_below(const HeldFolder& folder, const std::filesystem::path& relative,
                              const FileIdentity& expected) const = 0;

  // The folder at `path`, reached without following any link and only through folders the user
  // can trust, made with the folders missing on the way when `create_missing` (see
  // HeldFolder::open_trusted, also for `link` and `untrusted`).
  virtual Result<HeldFolder> hold_folder(const std::filesystem::path& path, bool create_missing,
                                         std::filesystem::path* link,
                                         UntrustedFolder* untrusted) const = 0;

  // As create, for the file `name` directly in `folder`.
  virtual Result<std::unique_ptr<NewVaultFile>> create_in(const HeldFolder& folder,
                                                          const std::string& name, unsigned mode,
                                                          const std::string& temporary) const = 0;

  // Forces a folder's entries to disk.
  virtual Status sync_folder(const std::filesystem::path& path) const = 0;
  virtual Status sync_held_folder(const HeldFolder& folder) const = 0;
};

// The real file system. Lives for the whole program.
const VaultFileOps& system_vault_file_ops();

}  // namespace brackwen
