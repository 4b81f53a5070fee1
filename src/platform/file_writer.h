// Writing one new file through its descriptor, with an explicit flush to disk.
//
// A writer is made by create() below, or by HeldFolder::create_file for a file this process
// creates and nobody else had (held_folder.h). Errors are the system's own (os_error.h) with no
// message added. FileWriter is move-only and thread-compatible; a writer destroyed without
// close() closes its descriptor quietly, and the file stays.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "platform/descriptor.h"

namespace brackwen {

class FileWriter {
 public:
  // Creates the file at `path` new, as the sibling of a replace-by-rename is made (files.h):
  // whatever stands at the name, a folder excepted, is removed first and never written through.
  static Result<FileWriter> create(const std::filesystem::path& path);

  // Writes all of `bytes`.
  Status write(std::span<const std::byte> bytes);

  // Forces the file's contents to disk.
  Status sync();

  // Closes the file, reporting an error that the close itself reveals.
  Status close();

 private:
  friend class HeldFolder;
  explicit FileWriter(int fd) : fd_(fd) {}

  Descriptor fd_;
};

}  // namespace brackwen
