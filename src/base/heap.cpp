#include "base/heap.h"

#include <malloc.h>

namespace base {

void ReleaseFreedMemory() { ::malloc_trim(0); }

void BoundHeap() {
  // Fixing either bound also ends their growth at run time.
  (void)::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TOP_PAD, 16 * 1024);
}

}  // namespace base
