// A writable buffer whose memory goes back to the system as soon as the buffer is dropped.
//
// Scans read whole files of up to 256 MiB into memory on every worker. Heap blocks of that size
// are kept by the allocator's per-thread arenas after they are freed, so the process's resident
// size would grow to workers x largest file and stay there. Buffers from here are mapped pages
// of their own for large sizes (huge pages where the system gives them) and unmapped when the
// buffer goes.
//
// PageBuffer is move-only; it is used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace brackwen {

class PageBuffer {
 public:
  // A buffer of `size` bytes with unspecified contents. Fails with the system's error when the
  // memory cannot be had.
  static Result<PageBuffer> allocate(std::size_t size);

  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  std::span<std::byte> bytes() const { return {data_, size_}; }

 private:
  PageBuffer(std::byte* data, std::size_t size, std::size_t mapped_length)
      : data_(data), size_(size), mapped_length_(mapped_length) {}
  void release();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_length_ = 0;  // > 0: pages of its own, this long; 0: a heap block
};

}  // namespace brackwen
