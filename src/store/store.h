// The panel's state: one JSON document, store.json in the data directory,
// owned by the web process. Every change runs inside Update and rewrites the
// whole file atomically.
//
// Readers never wait for a disk write: the document in memory is an
// immutable snapshot that Update replaces only once the new one is on disk.
// Updates take one lock among themselves, so each one works on the result of
// the one before.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "store/records.h"

namespace store {

inline constexpr int64_t kSchema = 5;

class Store {
 public:
  // Loads (or creates) store.json in dataDir. The store is returned together
  // with the error of the first save; callers treat that error as a failure.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dataDir);

  // Runs fn on a copy of the document, one Update at a time. When fn
  // succeeds and the copy is durably saved, the copy becomes the document;
  // otherwise the document in memory and on disk stays exactly as it was.
  base::Error Update(const std::function<base::Error(Data&)>& fn);
  // Runs fn on the document as the last successful Update left it; it waits
  // for no Update.
  void View(const std::function<void(const Data&)>& fn);
  // The document View would show. Each successful Update publishes a new
  // one, so the pointer's identity tells one version from the next.
  std::shared_ptr<const Data> Snapshot() const { return doc_.load(std::memory_order_acquire); }
  // Counts the successful Updates, each counted once its document is
  // published: a Snapshot taken after reading the count is at least that
  // new. Cheaper to read than a Snapshot, for telling whether anything has
  // changed.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  const std::string& path() const { return path_; }

 private:
  Store() = default;
  base::Error saveLocked(const Data& doc);

  std::mutex writeMu_;   // held by Update from its copy to the published result
  size_t lastSize_ = 0;  // the previous file's size, to encode without regrowing
  std::string path_;
  std::atomic<std::shared_ptr<const Data>> doc_;
  std::atomic<uint64_t> version_{0};
};

// Serialised form of the document as the file holds it.
std::string Encode(const Data& d, size_t sizeHint = 0);

}  // namespace store
