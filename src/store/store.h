// The panel's state: one JSON document, store.json in the data directory,
// owned by the web process and guarded by one lock. Every change runs inside
// Update and rewrites the whole file atomically.
#pragma once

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

  // Runs fn on a copy of the document under the lock. When fn succeeds and
  // the copy is saved, the copy becomes the document; otherwise the document
  // in memory and on disk stays exactly as it was.
  base::Error Update(const std::function<base::Error(Data&)>& fn);
  void View(const std::function<void(const Data&)>& fn);

  const std::string& path() const { return path_; }

 private:
  Store() = default;
  base::Error saveLocked(const Data& doc);

  std::mutex mu_;
  size_t lastSize_ = 0;  // the previous file's size, to encode without regrowing
  std::string path_;
  Data data_;
};

// Serialised form of the document as the file holds it.
std::string Encode(const Data& d, size_t sizeHint = 0);

}  // namespace store
