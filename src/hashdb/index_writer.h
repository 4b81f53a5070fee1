// IndexWriter: the buffered writer of an index file, keeping the running position.
//
// Bytes go through a 1 MiB buffer so that no record costs a system call; `position()` counts
// every byte written so far, so that sections can record where they begin. Move-only and
// thread-compatible. Errors are the system's own, without context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hashdb/checksum.h"
#include "platform/file_writer.h"

namespace brackwen {

class IndexWriter {
 public:
  // Creates or truncates the file at `path`.
  static Result<IndexWriter> create(const std::filesystem::path& path);

  // Writes `bytes` and advances the position by their number.
  Status write_counted(std::string_view bytes);

  // Writes zero bytes up to the next multiple of 8; returns the new position.
  Result<uint64_t> pad_to_8();

  uint64_t position() const { return position_; }

  // Starts a checksum of every byte written from now on (replacing one already running).
  void start_checksum() { checksum_ = PiecewiseChecksum(); }
  // The checksum of the bytes written since start_checksum().
  uint64_t checksum() const { return checksum_.digest(); }

  // Writes out the buffer (a failure keeps the system error's text as the message), forces the
  // file to disk and closes it.
  Status finish();

 private:
  explicit IndexWriter(FileWriter file) : file_(std::move(file)) { buffer_.reserve(kBufferBytes); }
  Status flush_buffer();

  static constexpr std::size_t kBufferBytes = 1 << 20;
  FileWriter file_;
  std::string buffer_;
  uint64_t position_ = 0;
  PiecewiseChecksum checksum_;
};

}  // namespace brackwen
