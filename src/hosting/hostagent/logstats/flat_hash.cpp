/*
 * Joins two 32-bit random draws into one seed; the static's initialization is thread-safe.
 */
#include "hosting/hostagent/logstats/flat_hash.h"

#include <random>

namespace hostagent {

uint64_t hashSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace hostagent
