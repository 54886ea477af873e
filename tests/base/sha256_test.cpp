/*
 * Checks SHA-256 digests against known texts, through the one-call function and through the object
 * that takes a text in pieces. Both tests draw on one shared table, which the threads only read.
 * The first test repeats the texts to show that no state carries over from one digest to the next,
 * neither on one thread nor between several running at once.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Vector {
  std::string text;
  const char* hex;
};

// FIPS 180-2 test vectors and one text longer than a block.
const std::vector<Vector>& vectors() {
  // Initialisation of a function-local static is thread-safe, and the table is const afterwards,
  // so the threads need no lock.
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

TEST(SHA256, WholeTextsOneAfterAnotherAndOnManyThreads) {
  // The same thread's texts one after another, each from a fresh start.
  for (int round = 0; round < 2; ++round) {
    for (const auto& v : vectors()) EXPECT_EQ(base::SHA256Hex(v.text), v.hex) << v.text.size();
  }
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock either; they are read after the joins.
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 200; ++i) {
        // The remainder by 3 leaves out the fourth entry, whose million characters would make 200
        // rounds slow.
        const auto& v = vectors()[static_cast<size_t>(i) % 3];
        if (base::SHA256Hex(v.text) != v.hex) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(SHA256, TextInPieces) {
  for (const auto& v : vectors()) {
    base::SHA256 h;
    // 7 does not divide the block size of 64, so pieces straddle block borders: the tenth covers
    // bytes 63 to 69. substr shortens the last piece.
    for (size_t at = 0; at < v.text.size(); at += 7) h.update(std::string_view(v.text).substr(at, 7));
    h.update("");
    EXPECT_EQ(h.hexDigest(), v.hex) << v.text.size();
  }
}

}  // namespace
