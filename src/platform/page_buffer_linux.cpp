#include <sys/mman.h>

#include <new>
#include <utility>

#include "platform/os_error.h"
#include "platform/page_buffer.h"

namespace brackwen {
namespace {

// Below this, a heap block is cheaper than a mapping and the allocator gives it back anyway.
constexpr std::size_t kMappedFromBytes = 256 * 1024;

// From this size on, the mapping is a whole number of huge pages and asks for them: a fresh
// buffer then costs one fault per 2 MiB instead of one per 4 KiB.
constexpr std::size_t kHugePageBytes = 2 * 1024 * 1024;

}  // namespace

Result<PageBuffer> PageBuffer::allocate(std::size_t size) {
  if (size < kMappedFromBytes) {
    auto* data = new (std::nothrow) std::byte[size == 0 ? 1 : size];
    if (data == nullptr) return fail(os_error(ENOMEM));
    return PageBuffer(data, size, /*mapped_length=*/0);
  }
  const bool huge = size >= kHugePageBytes;
  const std::size_t length =
      huge ? (size + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes : size;
  void* pages = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return fail(last_os_error());
  if (huge) ::madvise(pages, length, MADV_HUGEPAGE);  // a hint; plain pages work the same
  return PageBuffer(static_cast<std::byte*>(pages), size, length);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_length_(std::exchange(other.mapped_length_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

void PageBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_length_ > 0) {
    ::munmap(data_, mapped_length_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

}  // namespace brackwen
