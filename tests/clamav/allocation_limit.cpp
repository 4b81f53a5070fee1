// The replaced global allocation functions, in a file of their own so that the compiler never
// sees them inlined next to its own idea of operator new.
#include "clamav/allocation_limit.h"

#include <cstdlib>
#include <new>

namespace brackwen::testing {

std::atomic<std::size_t> fail_allocations_from{0};

}  // namespace brackwen::testing

void* operator new(std::size_t size) {
  const std::size_t limit =
      brackwen::testing::fail_allocations_from.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
// The forms that do not throw go through the same limit, so every pointer freed above came from
// the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
