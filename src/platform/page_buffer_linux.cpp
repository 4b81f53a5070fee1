#include <sys/mman.h>

#include <new>
#include <utility>

#include "platform/os_error.h"
#include "platform/page_buffer.h"

namespace brackwen {
namespace {

// Below this, a heap block is cheaper than a mapping and the allocator gives it back anyway.
constexpr std::size_t kMappedFromBytes = 256 * 1024;

}  // namespace

Result<PageBuffer> PageBuffer::allocate(std::size_t size) {
  if (size < kMappedFromBytes) {
    auto* data = new (std::nothrow) std::byte[size == 0 ? 1 : size];
    if (data == nullptr) return fail(os_error(ENOMEM));
    return PageBuffer(data, size, /*mapped=*/false);
  }
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return fail(last_os_error());
  return PageBuffer(static_cast<std::byte*>(pages), size, /*mapped=*/true);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

void PageBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

}  // namespace brackwen
