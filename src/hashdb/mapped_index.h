// MappedIndex: the read-only memory mapping of one whole index file.
//
// The mapped digest sets of one signature database share one MappedIndex by reference count;
// the mapping is released when the last of them goes, so a reload lets running scans finish
// on the old file. Immutable: any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "hashdb/checksum.h"
#include "platform/mapped_file.h"

namespace brackwen {

class MappedIndex {
 public:
  // Maps the file at `path` read-only; fails with the system's or the mapping's error.
  static Result<std::shared_ptr<const MappedIndex>> open(const std::filesystem::path& path);

  std::span<const std::byte> bytes() const { return file_.bytes(); }
  std::size_t size() const { return file_.size(); }

  // Whether the file was found cut short since it was mapped; its bytes then read as zeros
  // (MappedFile::damaged).
  bool damaged() const { return file_.damaged(); }

  // The PiecewiseChecksum of the bytes [begin, end), its pieces read in parallel and their
  // pages released from resident memory after use, so that checking a large file is quick and
  // costs no lasting memory. REQUIRES: begin <= end <= size().
  uint64_t checksum_range(uint64_t begin, uint64_t end) const;

  // Calls `visit(at, length)` for each consecutive piece of at most `piece` bytes of
  // [begin, end), on the parallel pool, each piece's pages mapped ahead and released from
  // resident memory after the visit. REQUIRES: begin <= end <= size(), piece > 0.
  void visit_pieces(uint64_t begin, uint64_t end, uint64_t piece,
                    const std::function<void(uint64_t at, uint64_t length)>& visit) const;

  // Drops from resident memory what a read of [at, at + length) brought in, neighbours
  // included (MappedFile::release_around); the bytes stay readable.
  void release_around(uint64_t at, uint64_t length) const { file_.release_around(at, length); }

  explicit MappedIndex(MappedFile file) : file_(std::move(file)) {}

 private:
  MappedFile file_;
};

}  // namespace brackwen
