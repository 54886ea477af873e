#include "base/heap.h"

#include <malloc.h>

namespace base {

void ReleaseFreedMemory() {
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer the heap in use is the sanitizer's own; the
  // C library's arenas hold next to nothing, and walking them while other
  // threads come and go has crashed inside malloc_trim.
#else
  ::malloc_trim(0);
#endif
}

void BoundHeap() {
  // Fixing either bound also ends their growth at run time.
  (void)::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TOP_PAD, 16 * 1024);
}

}  // namespace base
