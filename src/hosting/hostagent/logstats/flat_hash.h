// The counting tables of the statistics: texts are kept as 64-bit hashes,
// so a visitor costs a few bytes whatever its address and user agent, and a
// line's lookups touch one flat array instead of chasing list nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hosting/hostagent/logstats/table_memory.h"

namespace hostagent {

// A fast 64-bit hash of a text. The seed is drawn once per process, so
// texts cannot be chosen from outside to collide.
uint64_t hashSeed();

inline uint64_t mix64(uint64_t a, uint64_t b) {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The last n (< 8) bytes of a text as one number, read without a loop;
// for each n a different text gives a different number.
inline uint64_t tail64(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return static_cast<uint64_t>(a) << 32 | b;
  }
  if (n == 0) return 0;
  const auto byte = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1);
}

inline uint64_t hashText(std::string_view s, uint64_t seed = hashSeed()) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = seed ^ k0;
  if (n >= 48) {
    // Three lanes that do not wait for each other: a user agent is hashed
    // for every line.
    uint64_t g = h, f = h;
    do {
      h = mix64(load64(p) ^ k1, load64(p + 8) ^ h);
      g = mix64(load64(p + 16) ^ k2, load64(p + 24) ^ g);
      f = mix64(load64(p + 32) ^ k0, load64(p + 40) ^ f);
      p += 48;
      n -= 48;
    } while (n >= 48);
    h ^= g ^ f;
  }
  while (n >= 16) {
    h = mix64(load64(p) ^ k1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mix64(load64(p) ^ k1, h ^ k2);
    p += 8;
    n -= 8;
  }
  h = mix64(tail64(p, n) ^ k1, h ^ k2 ^ n);
  return mix64(h ^ k0, s.size() ^ k2);
}

// Open addressing with linear probing over 64-bit keys that are hashes
// already; key 0 marks a free slot, so a real 0 is stored as 1. A key and
// its value share a slot, so that a lookup touches one cache line; a value
// of all zero bytes is a new one. The slots come from a computation's
// tableMemory when one is given.
template <class V>
class FlatMap64 {
  static_assert(std::is_trivially_copyable_v<V>);
  struct entry {
    uint64_t key;
    [[no_unique_address]] V value;
  };

 public:
  explicit FlatMap64(tableMemory* memory = nullptr) : memory_(memory) {}
  FlatMap64(const FlatMap64&) = delete;
  FlatMap64& operator=(const FlatMap64&) = delete;
  FlatMap64(FlatMap64&& o) noexcept { *this = std::move(o); }
  FlatMap64& operator=(FlatMap64&& o) noexcept {
    if (this != &o) {
      release();
      memory_ = o.memory_;
      slots_ = std::exchange(o.slots_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  ~FlatMap64() { release(); }

  size_t size() const { return count_; }

  // The value of key, made new when missing; inserted tells which.
  V& slot(uint64_t key, bool& inserted) {
    // Filled up to four fifths: the tables of a day's visitors are most of
    // a computation's memory, and probes of a few slots stay in one or two
    // cache lines.
    if ((count_ + 1) * 5 > cap_ * 4) grow();
    key = key ? key : 1;
    const size_t mask = cap_ - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
      entry& e = slots_[i];
      if (e.key == key) {
        inserted = false;
        return e.value;
      }
      if (e.key == 0) {
        e.key = key;
        ++count_;
        inserted = true;
        return e.value;
      }
    }
  }

  // Brings the slot where key's search starts into the cache.
  void prefetch(uint64_t key) const {
    if (cap_) __builtin_prefetch(&slots_[(key ? key : 1) & (cap_ - 1)]);
  }

  const V* find(uint64_t key) const {
    if (!cap_) return nullptr;
    key = key ? key : 1;
    const size_t mask = cap_ - 1;
    for (size_t i = key & mask;; i = (i + 1) & mask) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }

  // f(key, value) for every key, in no particular order.
  template <class F>
  void each(F&& f) const {
    for (size_t i = 0; i < cap_; ++i)
      if (slots_[i].key) f(slots_[i].key, slots_[i].value);
  }

 private:
  void release() {
    if (!slots_) return;
    if (memory_) {
      memory_->give(slots_, cap_ * sizeof(entry));
    } else {
      ::operator delete(slots_, cap_ * sizeof(entry));
    }
    slots_ = nullptr;
    cap_ = count_ = 0;
  }

  void grow() {
    const size_t cap = cap_ ? cap_ * 2 : 16;
    const size_t bytes = cap * sizeof(entry);
    auto* slots = static_cast<entry*>(memory_ ? memory_->take(bytes) : ::operator new(bytes));
    std::memset(static_cast<void*>(slots), 0, bytes);
    const size_t mask = cap - 1;
    for (size_t j = 0; j < cap_; ++j) {
      if (!slots_[j].key) continue;
      size_t i = slots_[j].key & mask;
      while (slots[i].key) i = (i + 1) & mask;
      slots[i] = slots_[j];
    }
    const size_t count = count_;
    release();
    slots_ = slots;
    cap_ = cap;
    count_ = count;
  }

  tableMemory* memory_ = nullptr;
  entry* slots_ = nullptr;
  size_t cap_ = 0;
  size_t count_ = 0;
};

// The value of a set's keys.
struct noValue {};

// Counts per text; the text is copied once, when it first comes.
class CountMap {
 public:
  explicit CountMap(tableMemory* memory = nullptr) : index_(memory) {}

  void add(uint64_t hash, std::string_view key, int64_t by = 1) {
    bool inserted;
    counted& c = index_.slot(hash, inserted);
    if (inserted) {
      c.text = static_cast<uint32_t>(texts_.size());
      texts_.emplace_back(key);
    }
    c.count += by;
  }
  void add(std::string_view key) { add(hashText(key), key); }

  void merge(const CountMap& other) {
    other.index_.each([&](uint64_t hash, const counted& c) { add(hash, other.texts_[c.text], c.count); });
  }

  // f(text, count) for every text, in no particular order.
  template <class F>
  void each(F&& f) const {
    index_.each([&](uint64_t, const counted& c) { f(texts_[c.text], c.count); });
  }
  size_t size() const { return texts_.size(); }

 private:
  struct counted {
    int64_t count;
    uint32_t text;  // index into texts_
  };
  FlatMap64<counted> index_;
  std::vector<std::string> texts_;
};

}  // namespace hostagent
