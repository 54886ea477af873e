// The counting tables of the statistics: texts are kept as 64-bit hashes,
// so a visitor costs a few bytes whatever its address and user agent, and a
// line's lookups touch one flat array instead of chasing list nodes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

inline uint64_t hashText(std::string_view s, uint64_t seed = hashSeed()) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = seed ^ k0;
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
  uint64_t rest = 0;
  std::memcpy(&rest, p, n);
  h = mix64(rest ^ k1, h ^ k2 ^ n);
  return mix64(h ^ k0, s.size() ^ k2);
}

// Open addressing with linear probing over 64-bit keys that are hashes
// already; key 0 marks a free slot, so a real 0 is stored as 1.
template <class V>
class FlatMap64 {
 public:
  size_t size() const { return count_; }

  // The value of key, made as V{} when new; inserted tells which.
  V& slot(uint64_t key, bool& inserted) {
    if ((count_ + 1) * 10 > keys_.size() * 7) grow();
    key = key ? key : 1;
    size_t i = key & mask_;
    while (true) {
      if (keys_[i] == key) {
        inserted = false;
        return vals_[i];
      }
      if (keys_[i] == 0) {
        keys_[i] = key;
        ++count_;
        inserted = true;
        return vals_[i];
      }
      i = (i + 1) & mask_;
    }
  }

  const V* find(uint64_t key) const {
    if (keys_.empty()) return nullptr;
    key = key ? key : 1;
    for (size_t i = key & mask_;; i = (i + 1) & mask_) {
      if (keys_[i] == key) return &vals_[i];
      if (keys_[i] == 0) return nullptr;
    }
  }

  template <class F>
  void each(F&& f) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i]) f(keys_[i], vals_[i]);
  }

 private:
  void grow() {
    std::vector<uint64_t> oldKeys = std::move(keys_);
    std::vector<V> oldVals = std::move(vals_);
    const size_t cap = oldKeys.empty() ? 16 : oldKeys.size() * 2;
    keys_.assign(cap, 0);
    vals_.assign(cap, V{});
    mask_ = cap - 1;
    for (size_t j = 0; j < oldKeys.size(); ++j) {
      if (!oldKeys[j]) continue;
      size_t i = oldKeys[j] & mask_;
      while (keys_[i]) i = (i + 1) & mask_;
      keys_[i] = oldKeys[j];
      vals_[i] = std::move(oldVals[j]);
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<V> vals_;
  size_t count_ = 0;
  size_t mask_ = 0;
};

// Counts per text; the text is copied once, when it first comes.
class CountMap {
 public:
  struct Entry {
    std::string key;
    int64_t count = 0;
    uint64_t hash = 0;
  };

  void add(uint64_t hash, std::string_view key, int64_t by = 1) {
    bool inserted;
    uint32_t& at = index_.slot(hash, inserted);
    if (inserted) {
      at = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{std::string(key), 0, hash});
    }
    entries_[at].count += by;
  }
  void add(std::string_view key) { add(hashText(key), key); }

  void merge(const CountMap& other) {
    for (const auto& e : other.entries_) add(e.hash, e.key, e.count);
  }

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  FlatMap64<uint32_t> index_;
  std::vector<Entry> entries_;
};

}  // namespace hostagent
