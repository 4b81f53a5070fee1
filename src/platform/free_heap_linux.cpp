#include <malloc.h>

#include "platform/free_heap.h"

namespace brackwen {

void release_free_heap() {
  // glibc's defaults; setting them also stops their growth as large blocks are freed.
  constexpr int kThresholdBytes = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kThresholdBytes);
  ::malloc_trim(0);
}

}  // namespace brackwen
