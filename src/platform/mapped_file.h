// A read-only memory mapping of a whole file.
//
// The mapping is private and read-only (no write ever reaches the file). It does not keep the
// file open: the reader it was made from may be closed once the mapping exists, and the file may
// be renamed or deleted while it is mapped. The program replaces the files it maps only by rename,
// but another program may still cut one short in place (a backup restore, a disk cleaner). A read
// past the new end would then end the process with a bus error; instead, the first such read
// replaces the whole mapping by zero-filled memory and marks it damaged(), and the read goes on
// and sees zeros, as does every later read. Readers tolerate any bytes, and whoever answers
// from a mapping asks damaged() before trusting the answer. (The guard serves the first 256
// mappings alive at once; one beyond them is not guarded.)
//
// MappedFile is move-only and immutable once made; several threads may read it at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "platform/file_reader.h"

namespace brackwen {

class MappedFile {
 public:
  // Maps the whole of the opened `file`, as large as it was when it was opened (file_reader.h
  // opens it, never blocking on a FIFO). Fails with the system's error when it cannot be mapped.
  // An empty file gives an empty mapping. The mapping needs no descriptor: `file` may be closed
  // once this returns.
  static Result<MappedFile> map(const FileReader& file);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The mapped bytes; valid as long as this object lives.
  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // Whether a read found the file cut short since it was mapped: the bytes then read as zeros
  // and no longer say what the file held. Once true, stays true.
  bool damaged() const;

  // Asks the system to map the pages of [offset, offset + length) ahead of reading them all (one
  // call instead of a fault per page); a hint only.
  void prefetch(std::size_t offset, std::size_t length) const;

  // Lets the system drop the pages of [offset, offset + length) from this process's resident
  // memory (they are read again from the file when touched). Only whole pages inside the range
  // are dropped; the bytes seen stay the same.
  void release(std::size_t offset, std::size_t length) const;

  // Lets the system drop every page that a read of [offset, offset + length) may have brought
  // into this process's resident memory: the pages of the range and the neighbours the system
  // maps along with a page on a fault (the aligned 2 MiB blocks around the range). For reads
  // that should leave nothing resident behind them, such as a look-up in a large table. The
  // bytes seen stay the same.
  void release_around(std::size_t offset, std::size_t length) const;

 private:
  MappedFile(const std::byte* data, std::size_t size, int guard)
      : data_(data), size_(size), guard_(guard) {}
  void unmap();

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_ = -1;  // the mapping's place in the bus-error guard; -1: not guarded
};

}  // namespace brackwen
