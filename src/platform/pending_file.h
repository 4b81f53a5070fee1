// A new file written under no name and given its name only once it is whole.
//
// A file that the user reads again (a restored file, a vault copy, a vault record) must be whole
// or absent after a crash. A PendingFile is written where it will lie, in its folder, but has no
// name there until link_into_place(): where the file system allows it is a file without any name
// (O_TMPFILE), which the system discards when the process ends, else a file under the
// `temporary` name the caller chooses in the same folder (removed again when the PendingFile goes
// without being linked, and left behind only by a crash, for its caller to clear). Linking never
// replaces what stands at the name.
//
// Errors are the system's own (os_error.h) with no message added. PendingFile is move-only and
// thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/descriptor.h"

namespace brackwen {

class HeldFolder;

class PendingFile {
 public:
  // A file to become `name` in the folder of `path`'s parent (`path` itself for the name), or
  // in `folder`, with the permission bits `mode` exactly, whatever the umask. A stale file at
  // `temporary` (one a crash left) is removed first.
  static Result<PendingFile> create(const std::filesystem::path& path, unsigned mode,
                                    const std::string& temporary);
  static Result<PendingFile> create_in(const HeldFolder& folder, const std::string& name,
                                       unsigned mode, const std::string& temporary);

  PendingFile(PendingFile&& other) noexcept = default;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary name when the file was not linked.
  ~PendingFile();

  // Writes all of `bytes` after what was written before.
  Status write(std::span<const char> bytes);

  // Forces the contents to disk and gives the file its name, never replacing anything there
  // (EEXIST's text then, and the file stays unnamed). The new name is durable once the caller
  // forces the folder's entries to disk.
  Status link_into_place();

 private:
  PendingFile(Descriptor folder, Descriptor fd, std::string name, std::string temporary,
              unsigned mode)
      : folder_(std::move(folder)),
        fd_(std::move(fd)),
        name_(std::move(name)),
        temporary_(std::move(temporary)),
        mode_(mode) {}
  static Result<PendingFile> create_at(int folder, const std::string& name, unsigned mode,
                                       const std::string& temporary);

  Descriptor folder_;  // the folder, held for reaching its entries
  Descriptor fd_;      // the file, open for writing
  std::string name_;
  std::string temporary_;  // empty when the file has no name (O_TMPFILE)
  unsigned mode_ = 0600;
  bool linked_ = false;
};

}  // namespace brackwen
