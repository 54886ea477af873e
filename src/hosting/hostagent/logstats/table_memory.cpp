#include "hosting/hostagent/logstats/table_memory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <new>

namespace hostagent {
namespace {

constexpr size_t kHugePage = 2 << 20;
constexpr size_t kPiece = 4 << 20;
constexpr size_t kSmallest = 16;

size_t sizeClass(size_t bytes) { return static_cast<size_t>(std::countr_zero(bytes)); }

// Under the address sanitizer only the bytes of blocks in use may be
// touched, as with the allocator's own blocks.
void unusable(void* at, size_t bytes) { ASAN_POISON_MEMORY_REGION(at, bytes); }
void usable(void* at, size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(at, bytes); }

}  // namespace

tableMemory::~tableMemory() {
  for (const auto& [at, size] : pieces_) {
    usable(at, size);
    ::munmap(at, size);
  }
}

void tableMemory::newPiece(size_t atLeast) {
  // What is left of the piece before serves smaller blocks later.
  while (left_ >= kSmallest) {
    const size_t block = std::bit_floor(left_);
    free_[sizeClass(block)].push_back(next_);
    next_ += block;
    left_ -= block;
  }
  const size_t size = (std::max(atLeast, kPiece) + kHugePage - 1) / kHugePage * kHugePage;
  // Aligned to a huge page: a piece mapped with a spare huge page, the
  // unaligned ends given back.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = start + size + kHugePage - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* piece = reinterpret_cast<void*>(aligned);
  // Only a hint: without huge pages the piece is faulted in 4 KiB pages.
  (void)::madvise(piece, size, MADV_HUGEPAGE);
  unusable(piece, size);
  pieces_.emplace_back(piece, size);
  next_ = static_cast<char*>(piece);
  left_ = size;
}

void* tableMemory::take(size_t asked) {
  const size_t bytes = std::bit_ceil(std::max(asked, kSmallest));
  std::lock_guard<std::mutex> lock(mu_);
  auto& spare = free_[sizeClass(bytes)];
  void* block;
  if (!spare.empty()) {
    block = spare.back();
    spare.pop_back();
  } else {
    if (bytes > left_) newPiece(bytes);
    block = next_;
    next_ += bytes;
    left_ -= bytes;
  }
  usable(block, asked);
  return block;
}

void tableMemory::give(void* block, size_t bytes) {
  if (!block) return;
  bytes = std::bit_ceil(std::max(bytes, kSmallest));
  std::lock_guard<std::mutex> lock(mu_);
  unusable(block, bytes);
  free_[sizeClass(bytes)].push_back(block);
}

}  // namespace hostagent
