/*
 * Creates a file and passes its one owned descriptor to shared helpers for writing, flushing and
 * closing.
 */
#include <utility>

#include "platform/file_writer.h"
#include "platform/internal/descriptor.h"

namespace brackwen {

Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  auto fd = internal::create_new_file(path);
  if (!fd) return fail(std::move(fd.error()));
  // The raw descriptor gains its owner here; a return added before this would leak it.
  return FileWriter(*fd);
}

Status FileWriter::write(std::span<const std::byte> bytes) {
  return internal::write_all(fd_.get(), bytes);
}

Status FileWriter::sync() { return internal::sync_descriptor(fd_.get()); }

// Any sync() must come before this, while the descriptor is open.
Status FileWriter::close() { return fd_.close(); }

}  // namespace brackwen
